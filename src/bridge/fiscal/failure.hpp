#pragma once
// The failure value of every fiscal driver operation: a kind, whose reply code the
// page turns into a text, and a detail for the kinds that carry one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/fiscal/link/link.hpp"

namespace bridge::fiscal {

enum class FailureKind : std::uint8_t {
  PrinterOffline = 0,       // link not opened, failed or timed out; a wait ran out
  PrinterBusy = 1,          // stayed busy, or a state forbids the operation
  DailyReportRequired = 2,  // no detail
  VatMismatch = 3,
  PaperOut = 4,             // no detail
  TotalsMismatch = 5,
  ReceiptCancelled = 6,  // no detail
  PrinterError = 7,
  ProtocolError = 8,
  Unsupported = 9,
  ParagonUncertain = 10,  // cannot tell whether the receipt was printed
};

// "printer_offline", "paragon_uncertain", ...
std::string_view code(FailureKind kind);
bool carries_detail(FailureKind kind);

struct Failure {
  FailureKind kind;
  std::string detail;  // always empty for the kinds without a detail

  // The detail is dropped for the kinds that carry none.
  explicit Failure(FailureKind k, std::string d = {})
      : kind(k), detail(carries_detail(k) ? std::move(d) : std::string()) {}

  // A link error: "printer_offline" with the error's text.
  static Failure io(const link::IoError& error) { return Failure(FailureKind::PrinterOffline, error.text); }

  std::string_view code() const { return fiscal::code(kind); }
  bool operator==(const Failure&) const = default;
};

// The detail of a daily report that the printer, answering all along, did not finish
// within its limit: offline as far as the page is told, but not silent.
inline constexpr std::string_view report_unfinished = "daily report not finished in time";

// A failed result: `return fail(FailureKind::PaperOut);`
inline std::unexpected<Failure> fail(FailureKind kind, std::string detail = {}) {
  return std::unexpected(Failure(kind, std::move(detail)));
}

}  // namespace bridge::fiscal

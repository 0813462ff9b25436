#pragma once
// Reading the replies of an Elzab printer: status bits, rates, counters, the code page.
// Pure: no device I/O, so it can be fuzzed on its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/fiscal/stx/code_page.hpp"
#include "bridge/fiscal/stx/command.hpp"

namespace bridge::fiscal::elzab_proto {

struct StatusFlags {
  bool receipt_open = false;
  bool last_cancelled = false;
  bool daily_report_due = false;
  bool paper_out = false;
  bool operator==(const StatusFlags&) const = default;
};

// The status reply has two layouts: the short one of "YSR" and the wide one of
// "ySR", which only printers that answered the online probe know.
enum class StatusLayout { Short, Wide };

// Unsigned hexadecimal, either case, optional "+"; nothing when empty, not hex, or
// beyond 128 bits.
std::optional<unsigned __int128> parse_hex128(std::string_view text);

// The four flags of a status reply: its S fields give key -> value (subfields A and B,
// a later key wins), each flag is one bit of one key's value.
StatusFlags status_flags(const stx::Reply& reply, StatusLayout layout);

// Rates A to G from subfields of field A, trimmed; a letter without one is empty.
std::array<std::string, 7> rates(const stx::Reply& reply);

// A field's bytes as text (invalid UTF-8 replaced); empty when the field is absent.
std::string text(const stx::Reply& reply, std::uint8_t tag);

// A counter field, trimmed, as decimal 32-bit with optional "+".
std::optional<std::uint32_t> counter(const stx::Reply& reply, std::uint8_t tag);

// The code page named by subfield A of field w; CP1250 when missing or unknown.
stx::CodePage code_page(const stx::Reply& reply);

}  // namespace bridge::fiscal::elzab_proto

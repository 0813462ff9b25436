/*
 * Maps each failure kind to the reply code the page receives, and says which kinds keep a detail
 * text. Failure's constructor uses the second function to empty the detail of the other kinds.
 */
#include "bridge/fiscal/failure.hpp"

namespace bridge::fiscal {

std::string_view code(FailureKind kind) {
  switch (kind) {
    case FailureKind::PrinterOffline: return "printer_offline";
    case FailureKind::PrinterBusy: return "printer_busy";
    case FailureKind::DailyReportRequired: return "daily_report_required";
    case FailureKind::VatMismatch: return "vat_mismatch";
    case FailureKind::PaperOut: return "paper_out";
    case FailureKind::TotalsMismatch: return "totals_mismatch";
    case FailureKind::ReceiptCancelled: return "receipt_cancelled";
    case FailureKind::PrinterError: return "printer_error";
    case FailureKind::ProtocolError: return "protocol_error";
    case FailureKind::Unsupported: return "unsupported";
    case FailureKind::ParagonUncertain: return "paragon_uncertain";
  }
  // A value outside the enumerators falls through the switch and reports as "printer_error".
  return "printer_error";
}

bool carries_detail(FailureKind kind) {
  // Only DailyReportRequired, PaperOut and ReceiptCancelled answer false.
  return kind != FailureKind::DailyReportRequired && kind != FailureKind::PaperOut &&
         kind != FailureKind::ReceiptCancelled;
}

}  // namespace bridge::fiscal

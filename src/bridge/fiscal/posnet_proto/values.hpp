#pragma once
// Field values as a Posnet printer takes and reports them: amounts in grosze, texts in
// Windows-1250, and VAT rates in their display form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/fiscal/posnet_proto/frame.hpp"

namespace bridge::fiscal::posnet_proto {

// 1234 -> "1234"; a negative amount cannot be written (IllegalByte).
std::expected<Bytes, FrameError> amount(std::int64_t hundredths);

// White space runs folded to one blank, cut to `max_chars` characters, "-" when
// nothing is left, then one Windows-1250 byte per character.
Bytes text(std::string_view value, std::size_t max_chars);

// "23" -> "23,00", "100,00" -> "=" (exempt), "101,00" -> "?" (not in use); a text that
// is no rate comes back trimmed, "?" when empty.
std::string rate(std::string_view printer_text);

}  // namespace bridge::fiscal::posnet_proto

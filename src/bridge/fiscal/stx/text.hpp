#pragma once
// Decimal-comma texts of money and quantities, as the fiscal printers write them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::fiscal::stx {

// 123456 -> "1234,56"; -1234 -> "-12,34"; 0 -> "0,00".
std::string price(std::int64_t hundredths);

// "1.500" -> "1,5"; "2.000" -> "2"; at most 5 fraction digits; nothing for anything else.
std::optional<std::string> quantity(std::string_view text);

}  // namespace bridge::fiscal::stx

namespace bridge::fiscal {

// "12,5" -> 1250; "12" -> 1200; no sign, no point, at most two fraction digits.
std::optional<std::int64_t> parse_price(std::string_view text);

}  // namespace bridge::fiscal

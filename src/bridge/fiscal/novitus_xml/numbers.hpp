#pragma once
// The number texts written into Novitus attributes: a point, never a comma.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::fiscal::novitus_xml {

// 123 -> "1.23"; -5 -> "-0.05"; 0 -> "0.00".
std::string money(std::int64_t hundredths);

// "1.500" -> "1.5"; "2." -> "2"; at most 6 fraction digits; nothing for anything else.
std::optional<std::string> quantity(std::string_view text);

}  // namespace bridge::fiscal::novitus_xml

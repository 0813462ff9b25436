#pragma once

#include <cstdint>

namespace bridge::fiscal::link {

// Serial parity; the numbers are the values packed into the line-settings word.
enum class Parity : std::uint8_t { None = 0, Even = 1, Odd = 2 };

}  // namespace bridge::fiscal::link

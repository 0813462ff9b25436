#pragma once

#include <cstdint>

namespace bridge::scale::protocol {

enum class Protocol : std::uint8_t { Cas, Toledo, Nci, Continuous };
enum class Unit : std::uint8_t { Kg, G, Lb, Oz };

}  // namespace bridge::scale::protocol

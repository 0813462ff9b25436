#pragma once
// A Posnet frame around any body, its CRC-16/XMODEM computed bit by bit here, apart
// from the codec, so tests can build frames the codec would refuse to encode.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "bridge/fiscal/posnet_proto/frame.hpp"

namespace posnet_frames {

using bridge::fiscal::posnet_proto::Bytes;

inline Bytes framed(std::string_view body, bool lower_case = false) {
  std::uint16_t crc = 0;
  for (unsigned char c : body) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = (crc & 0x8000) != 0;
      const bool in = ((c >> bit) & 1) != 0;
      crc = static_cast<std::uint16_t>(crc << 1);
      if (top != in) crc ^= 0x1021;
    }
  }
  char digits[5];
  std::snprintf(digits, sizeof digits, lower_case ? "%04x" : "%04X", crc);
  Bytes out{0x02};
  out.insert(out.end(), body.begin(), body.end());
  out.push_back('#');
  out.insert(out.end(), digits, digits + 4);
  out.push_back(0x03);
  return out;
}

inline Bytes framed(const Bytes& body) {
  return framed(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace posnet_frames

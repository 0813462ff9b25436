#pragma once
// Standard base64 (RFC 4648 section 4) with padding.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bridge::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// The strict form only: padding required, no white space or other characters, and
// the unused low bits of the last character must be zero. The empty text decodes to
// no bytes. Gives nothing for anything else.
std::expected<std::vector<std::uint8_t>, std::monostate> decode(std::string_view text);

// The same decoding, written over the text itself, which then holds the bytes
// (megabytes of print data need no second buffer). False, with the text in an
// unspecified state, for anything decode() refuses.
bool decode_in_place(std::string& text);

}  // namespace bridge::base64

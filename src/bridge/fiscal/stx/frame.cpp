/*
 * Frames Elzab payloads and unframes replies. A frame is STX, a header, FS, the payload, four hex
 * digits of a CRC-16 over everything between STX and those digits, and ETX. encode_frame writes
 * the header as only the decimal sequence number. decode_frame checks the CRC, splits the header
 * on GS into up to four fields and gives blank or missing ones defaults.
 */
#include "bridge/fiscal/stx/frame.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "bridge/common/decimal.hpp"
#include "bridge/common/utf8.hpp"

namespace bridge::fiscal::stx {

namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    // Builds the table for the reflected polynomial 0xA001, one byte per lookup; crc16 starts at 0
    // and applies no final XOR.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : (c >> 1);
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = make_table();

using View = std::span<const std::uint8_t>;

std::optional<int> hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// An unsigned hexadecimal number with an optional "+" in front.
std::optional<std::uint16_t> parse_hex(View digits) {
  // Lowercase digits and a leading "+" are accepted, so the four bytes "+1a2" read as 0x1A2.
  if (!digits.empty() && digits.front() == '+') digits = digits.subspan(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::uint8_t c : digits) {
    const auto d = hex_value(c);
    if (!d) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(*d);
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string header_field(View bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

// A header number; blank means 1.
std::optional<std::uint32_t> header_number(const std::vector<View>& fields, std::size_t i) {
  // A missing field is treated like a blank one.
  if (i >= fields.size()) return 1;
  const std::string text = header_field(fields[i]);
  if (text.empty()) return 1;
  return decimal::parse_unsigned<std::uint32_t>(text);
}

}  // namespace

std::string_view name(FrameError e) {
  switch (e) {
    case FrameError::TooLong: return "TooLong";
    case FrameError::IllegalByte: return "IllegalByte";
    case FrameError::Malformed: return "Malformed";
    case FrameError::BadCrc: return "BadCrc";
  }
  return "Malformed";
}

std::uint16_t crc16(View bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
  return crc;
}

std::expected<Bytes, FrameError> encode_frame(std::uint32_t sequence, View payload) {
  // The length limit is checked before the byte scan. An STX or ETX inside the payload would cut
  // the frame short for the reader.
  if (payload.size() > kMaxPayload) return std::unexpected(FrameError::TooLong);
  if (std::ranges::any_of(payload, [](std::uint8_t b) { return b == STX || b == ETX; })) {
    return std::unexpected(FrameError::IllegalByte);
  }
  Bytes out;
  out.reserve(payload.size() + 16);
  out.push_back(STX);
  for (char c : std::to_string(sequence)) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(FS);
  out.insert(out.end(), payload.begin(), payload.end());
  // The CRC covers the sequence digits, FS and payload but not STX; sequence 12 gives the body
  // "12", FS, payload.
  const std::uint16_t crc = crc16(View(out).subspan(1));
  constexpr char kDigits[] = "0123456789ABCDEF";
  // Highest nibble first, uppercase, always four digits: 0x0A3F is written "0A3F".
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(static_cast<std::uint8_t>(kDigits[(crc >> shift) & 0xF]));
  out.push_back(ETX);
  return out;
}

std::expected<Frame, FrameError> decode_frame(View frame) {
  const std::size_t n = frame.size();
  // Seven bytes is the least that holds STX, one body byte, four CRC digits and ETX.
  if (n < 7 || frame.front() != STX || frame.back() != ETX) return std::unexpected(FrameError::Malformed);

  const auto sent_crc = parse_hex(frame.subspan(n - 5, 4));
  if (!sent_crc) return std::unexpected(FrameError::Malformed);
  // The body runs from after STX to before the CRC digits, n - 6 bytes, which matches what
  // encode_frame checksummed.
  const View body = frame.subspan(1, n - 6);
  if (crc16(body) != *sent_crc) return std::unexpected(FrameError::BadCrc);

  const auto fs = std::ranges::find(body, FS);
  // The first FS ends the header; later FS bytes stay in the payload.
  if (fs == body.end()) return std::unexpected(FrameError::Malformed);
  const auto header_len = static_cast<std::size_t>(fs - body.begin());
  const View header = body.first(header_len);

  // Up to four fields; any further ones are not ours to read.
  std::vector<View> fields;
  std::size_t from = 0;
  for (;;) {
    const auto gs = std::find(header.begin() + static_cast<std::ptrdiff_t>(from), header.end(), GS);
    const auto at = static_cast<std::size_t>(gs - header.begin());
    fields.push_back(header.subspan(from, at - from));
    // An empty header still yields one empty field, which header_number turns into sequence 1.
    if (gs == header.end() || fields.size() == 4) break;
    from = at + 1;
  }

  Frame out;
  const auto sequence = header_number(fields, 0);
  const auto third = header_number(fields, 2);
  const auto fourth = header_number(fields, 3);
  if (!sequence || !third || !fourth) return std::unexpected(FrameError::Malformed);
  out.sequence = *sequence;
  out.third = *third;
  out.fourth = *fourth;
  out.status = fields.size() > 1 ? header_field(fields[1]) : std::string();
  // A header of just "7" decodes as sequence 7, status "SA", and third and fourth 1.
  if (out.status.empty()) out.status = "SA";
  const View payload = body.subspan(header_len + 1);
  out.payload.assign(payload.begin(), payload.end());
  return out;
}

}  // namespace bridge::fiscal::stx

/*
 * Builds and reads Posnet frames: STX, the command, a TAB, fields each written as a two-character
 * name plus value and a TAB, an optional "@" token piece, then "#" with four hex digits of a
 * CRC-16, and ETX. encode_frame rejects bad names, empty values and control bytes before writing
 * anything, so any frame it returns is complete. decode_frame checks the frame's outline and its
 * CRC first, and only then splits the body on TAB into fields, "?" error, "er" error and "@" token
 * pieces. Reply::text and Reply::number read field values later, decoding Windows-1250 and
 * trimming, while decode_frame keeps values as raw bytes.
 */
#include "bridge/fiscal/posnet_proto/frame.hpp"

#include <algorithm>

#include "bridge/common/decimal.hpp"
#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/stx/code_page.hpp"

namespace bridge::fiscal::posnet_proto {

namespace {

using View = std::span<const std::uint8_t>;

// ASCII letters and digits only, tested by byte range so the locale never matters.
bool is_alnum(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Either case of hex digit is accepted, and any other byte gives nullopt; decode_frame always
// passes exactly four bytes.
std::optional<std::uint16_t> parse_hex4(View digits) {
  std::uint16_t v = 0;
  for (std::uint8_t c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = static_cast<std::uint16_t>(v * 16 + d);
  }
  return v;
}

// The rest of a "?" or "@" piece: trimmed, then read as plain decimal digits.
template <class T>
std::optional<T> piece_number(View rest) {
  // The bytes are decoded leniently and trimmed before the digit parse, so a piece like " 14"
  // still reads as 14.
  return decimal::parse_digits<T>(utf8::trim(utf8::lossy(rest)));
}

// Copies the characters of `text` byte for byte, with no code-page conversion.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// Used by exchange to turn an encode failure into the detail of a ProtocolError.
std::string_view name(FrameError e) {
  switch (e) {
    case FrameError::Malformed: return "Malformed";
    case FrameError::BadCrc: return "BadCrc";
    case FrameError::IllegalByte: return "IllegalByte";
    case FrameError::EmptyField: return "EmptyField";
  }
  return "Malformed";
}

// Bitwise CRC-16 with polynomial 0x1021, starting value 0, most significant bit first and no final
// XOR; encode_frame and decode_frame must both apply it to the same span, everything after STX up
// to and including the last TAB.
std::uint16_t crc16(View bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int k = 0; k < 8; ++k) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// When a name occurs twice, only its first occurrence is read.
std::optional<std::string> Reply::text(std::string_view field) const {
  const auto it = std::ranges::find(fields, field, &Field::name);
  if (it == fields.end()) return std::nullopt;
  return std::string(utf8::trim(stx::CodePage(stx::CodePage::Cp1250).decode(it->value)));
}

// A missing field and text that does not parse as a decimal number both give nullopt, so callers
// cannot tell the two apart.
std::optional<std::uint32_t> Reply::number(std::string_view field) const {
  const auto t = text(field);
  if (!t) return std::nullopt;
  return decimal::parse_digits<std::uint32_t>(*t);
}

std::expected<Bytes, FrameError> encode_frame(std::string_view command, std::span<const Field> fields,
                                              std::optional<std::uint16_t> token) {
  // "!" is allowed anywhere in the command, not only as a prefix.
  if (command.empty() ||
      !std::ranges::all_of(command, [](char c) { return c == '!' || is_alnum(static_cast<std::uint8_t>(c)); })) {
    return std::unexpected(FrameError::IllegalByte);
  }
  Bytes out{STX};
  append(out, command);
  out.push_back(TAB);
  for (const Field& f : fields) {
    if (f.name.size() != 2 || !std::ranges::all_of(f.name, [](char c) { return is_alnum(static_cast<std::uint8_t>(c)); })) {
      return std::unexpected(FrameError::IllegalByte);
    }
    // Values are refused here because they cannot be empty; an empty name or value never reaches
    // the printer.
    if (f.value.empty()) return std::unexpected(FrameError::EmptyField);
    // LF may stand in a value; every other control byte would break the frame.
    if (std::ranges::any_of(f.value, [](std::uint8_t b) { return (b < 0x20 && b != '\n') || b == 0x7F; })) {
      return std::unexpected(FrameError::IllegalByte);
    }
    append(out, f.name);
    out.insert(out.end(), f.value.begin(), f.value.end());
    out.push_back(TAB);
  }
  if (token) {
    // The token is always four zero-padded digits: 7 is sent as "@0007", and 12345 as "@2345".
    const unsigned t = *token % 10000u;
    out.push_back('@');
    for (unsigned div = 1000; div > 0; div /= 10) out.push_back(static_cast<std::uint8_t>('0' + t / div % 10));
    out.push_back(TAB);
  }
  // The CRC skips STX; its four uppercase hex digits are written most significant first, so 0x1A2F
  // becomes "#1A2F".
  const std::uint16_t crc = crc16(View(out).subspan(1));
  out.push_back('#');
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(static_cast<std::uint8_t>(kDigits[(crc >> shift) & 0xF]));
  out.push_back(ETX);
  return out;
}

std::expected<Reply, FrameError> decode_frame(View frame) {
  const std::size_t n = frame.size();
  // Eight bytes at least: STX, one body byte or more, "#", four hex digits and ETX, with "#"
  // exactly six bytes from the end.
  if (n <= 7 || frame.front() != STX || frame.back() != ETX || frame[n - 6] != '#') {
    return std::unexpected(FrameError::Malformed);
  }
  const auto sent_crc = parse_hex4(frame.subspan(n - 5, 4));
  if (!sent_crc) return std::unexpected(FrameError::Malformed);
  // The body runs from after STX up to just before "#", which makes it n - 7 bytes long.
  const View body = frame.subspan(1, n - 7);
  if (crc16(body) != *sent_crc) return std::unexpected(FrameError::BadCrc);

  Reply out;
  const auto tab = std::ranges::find(body, TAB);
  out.command = utf8::lossy(View(body.begin(), tab));
  if (out.command.empty()) return std::unexpected(FrameError::Malformed);
  const bool err = out.command == "ERR";

  // A body with no TAB is a reply that carries a command and nothing else.
  View rest = tab == body.end() ? View() : View(tab + 1, body.end());
  while (!rest.empty()) {
    const auto end = std::ranges::find(rest, TAB);
    const View piece(rest.begin(), end);
    rest = end == rest.end() ? View() : View(end + 1, rest.end());
    // Consecutive TABs give empty pieces, and these are skipped.
    if (piece.empty()) continue;
    if (piece[0] == '?') {
      const auto v = piece_number<std::uint32_t>(piece.subspan(1));
      if (!v) return std::unexpected(FrameError::Malformed);
      // A later "?" or "er" piece overwrites an earlier error number.
      out.error = v;
    } else if (piece[0] == '@') {
      const auto v = piece_number<std::uint16_t>(piece.subspan(1));
      if (!v) return std::unexpected(FrameError::Malformed);
      out.token = v;
    } else if (piece.size() == 1) {
      return std::unexpected(FrameError::Malformed);
    } else if (err && piece.size() > 2 && piece[0] == 'e' && piece[1] == 'r' &&
               std::ranges::all_of(piece.subspan(2), is_digit)) {
      // Digits beyond 32 bits are no error number we could name.
      const View digits = piece.subspan(2);
      out.error = decimal::parse_digits<std::uint32_t>(
          std::string_view(reinterpret_cast<const char*>(digits.data()), digits.size()));
    } else {
      // The first two bytes are the name and the rest is the raw value; a two-byte piece yields a
      // field with an empty value.
      out.fields.push_back(Field{utf8::lossy(piece.first(2)), Bytes(piece.begin() + 2, piece.end())});
    }
  }
  return out;
}

}  // namespace bridge::fiscal::posnet_proto

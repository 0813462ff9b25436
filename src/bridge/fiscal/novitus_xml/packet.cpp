/*
 * Frames elements as Novitus packets and reads packets back. encode_packet renders the elements
 * and encodes them as Cp1250. It wraps them in a packet tag, optionally with a crc attribute
 * holding the crc32 of the encoded body. decode_packet first parses only the opening tag to find a
 * crc and checks it against the raw body bytes. Only then does it decode the body and parse it
 * with Parser. Parser's only state is the text and a position, pos, which nodes_at and element
 * advance as they recurse, with the depth bounded.
 */
#include "bridge/fiscal/novitus_xml/packet.hpp"

#include <zlib.h>

#include <algorithm>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/novitus_xml/hex.hpp"
#include "bridge/fiscal/stx/code_page.hpp"

namespace bridge::fiscal::novitus_xml {

namespace {

constexpr std::string_view kOpen = "<packet";
constexpr std::string_view kClose = "</packet>";

std::unexpected<PacketError> malformed() { return std::unexpected(PacketError::Malformed); }

bool starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at).starts_with(prefix);
}

// The length of the white-space character at `at`, or 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t at) {
  const auto c = utf8::next(text, at);
  return c.valid && utf8::is_space(c.value) ? c.length : 0;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const std::size_t n = space_at(text, at);
    if (n == 0) break;
    at += n;
  }
  return at;
}

bool has_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i += utf8::next(text, i).length) {
    if (space_at(text, i)) return true;
  }
  return false;
}

// Only ASCII blanks on raw bytes: space, tab, newline, form feed and carriage return; the vertical
// tab is not among them.
bool ascii_space(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r'; }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Some printers compute the CRC without the line break they put before the body.
bool crc_matches(std::span<const std::uint8_t> body, std::uint32_t expected) {
  if (body.empty() && expected == 0) return true;
  if (crc32(body) == expected) return true;
  // The retry drops only leading ASCII blanks, so "\r\n<info/>" is also checked as "<info/>".
  const auto first = std::find_if_not(body.begin(), body.end(), ascii_space);
  return crc32(body.subspan(static_cast<std::size_t>(first - body.begin()))) == expected;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt; packets are far below its range, but stay correct.
  while (!bytes.empty()) {
    // zlib gets at most 2^30 bytes per call, so the length always fits uInt, and the running crc
    // is chained from call to call.
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, bytes.data(), n);
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::expected<void, PacketError> Parser::skip_to(std::string_view pattern) {
  const auto at = text.find(pattern, pos);
  // On a miss pos stays where it was and the read fails as Malformed.
  if (at == std::string_view::npos) return malformed();
  pos = at + pattern.size();
  return {};
}

std::expected<Parser::Level, PacketError> Parser::nodes(std::optional<std::string_view> closing) {
  return nodes_at(closing, 0);
}

std::expected<Parser::Level, PacketError> Parser::nodes_at(std::optional<std::string_view> closing,
                                                          std::size_t depth) {
  // Nesting deeper than kMaxDepth fails here instead of recursing further, which bounds the stack
  // on deeply nested input.
  if (depth > kMaxDepth) return malformed();
  Level level;
  std::string raw;
  for (;;) {
    if (pos >= text.size()) {
      // Running out of text is accepted only at the top level; inside an element it means a
      // missing end tag. Top-level text is kept raw, while text inside an element is
      // entity-decoded.
      if (closing) return malformed();
      level.text = std::move(raw);
      return level;
    }
    if (starts_with(text, pos, "</")) {
      const auto gt = text.find('>', pos);
      if (gt == std::string_view::npos) return malformed();
      const auto name = utf8::trim(text.substr(pos + 2, gt - pos - 2));
      // The end tag must name the element being read, after trimming, so "</item >" closes item.
      if (!closing || name != *closing) return malformed();
      pos = gt + 1;
      level.text = decode_entities(raw);
      return level;
    }
    // Processing instructions and comments are skipped whole; an unterminated one fails the read.
    if (starts_with(text, pos, "<?")) {
      if (auto r = skip_to("?>"); !r) return std::unexpected(r.error());
      continue;
    }
    if (starts_with(text, pos, "<!--")) {
      if (auto r = skip_to("-->"); !r) return std::unexpected(r.error());
      continue;
    }
    // Text is gathered raw up to the next '<', so text split by child elements is joined before it
    // is decoded.
    if (text[pos] != '<') {
      const auto lt = text.find('<', pos);
      const auto end = lt == std::string_view::npos ? text.size() : lt;
      raw.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    auto el = element(depth);
    if (!el) return std::unexpected(el.error());
    level.elements.push_back(std::move(*el));
  }
}

std::expected<El, PacketError> Parser::element(std::size_t depth) {
  // Reached only at a '<' that does not begin "</", "<?" or "<!--".
  ++pos;  // the "<"
  const std::size_t name_start = pos;
  while (pos < text.size() && text[pos] != '/' && text[pos] != '>' && space_at(text, pos) == 0) {
    pos += utf8::next(text, pos).length;
  }
  if (pos >= text.size() || pos == name_start) return malformed();
  // Every parsed element starts as make, and self_closing is set only where "/>" was read, so the
  // flag records the form the element came in.
  El el = El::make(std::string(text.substr(name_start, pos - name_start)));
  for (;;) {
    pos = skip_space(text, pos);
    if (pos >= text.size()) return malformed();
    if (starts_with(text, pos, "/>")) {
      pos += 2;
      el.self_closing = true;
      return el;
    }
    if (text[pos] == '>') {
      ++pos;
      auto inner = nodes_at(std::string_view(el.name), depth + 1);
      if (!inner) return std::unexpected(inner.error());
      el.children = std::move(inner->elements);
      // Inner text is trimmed after decoding; child elements keep their order.
      el.text = std::string(utf8::trim(inner->text));
      return el;
    }
    // The attribute name is whatever lies before the next '=', and it must be non-empty, with no
    // white space or angle bracket. The value runs to the next matching quote of either kind and
    // is then entity-decoded.
    const auto eq = text.find('=', pos);
    if (eq == std::string_view::npos) return malformed();
    const auto name = utf8::trim(text.substr(pos, eq - pos));
    if (name.empty() || has_space(name) || name.find_first_of("<>") != std::string_view::npos) return malformed();
    pos = skip_space(text, eq + 1);
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return malformed();
    const char quote = text[pos];
    const auto end = text.find(quote, pos + 1);
    if (end == std::string_view::npos) return malformed();
    el.attrs.emplace_back(std::string(name), decode_entities(text.substr(pos + 1, end - pos - 1)));
    pos = end + 1;
  }
}

Bytes encode_packet(std::span<const El> elements, bool crc) {
  std::string body;
  for (const El& e : elements) body += e.render();
  // The crc covers exactly these encoded bytes, the same ones written between the tags.
  const Bytes encoded = stx::CodePage(stx::CodePage::Cp1250).encode(body);
  std::string open = "<packet>";
  if (crc) {
    char digits[9];
    // "%08x" pads to eight lowercase digits, so crc 0x1a2b is written as "00001a2b"; digits holds
    // eight characters plus the terminator.
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(crc32(encoded)));
    open = std::string("<packet crc=\"") + digits + "\">";
  }
  Bytes out(open.begin(), open.end());
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.insert(out.end(), kClose.begin(), kClose.end());
  return out;
}

std::expected<std::vector<El>, PacketError> decode_packet(std::span<const std::uint8_t> bytes) {
  const std::string_view all = as_text(bytes);
  // The raw bytes must start with "<packet". The first '>' ends the opening tag, and rfind takes
  // the last "</packet>", which must come after it.
  if (all.size() < kOpen.size() || !all.starts_with(kOpen)) return malformed();
  const auto g = all.find('>');
  if (g == std::string_view::npos || all.size() < kClose.size()) return malformed();
  const auto e = all.rfind(kClose);
  if (e == std::string_view::npos || g >= e) return malformed();

  const stx::CodePage cp1250(stx::CodePage::Cp1250);
  // The opening tag is given a closing tag so that it parses as one element, letting its crc be
  // read before the body is decoded.
  const std::string header = cp1250.decode(bytes.first(g + 1)) + std::string(kClose);
  Parser head{header};
  auto tags = head.nodes();
  if (!tags) return std::unexpected(tags.error());

  const auto body = bytes.subspan(g + 1, e - g - 1);
  // With no element in the header, or no crc attribute on it, the body is not checked.
  if (!tags->elements.empty()) {
    if (const auto crc = tags->elements.front().get("crc")) {
      const auto expected = parse_hex32(utf8::trim(*crc));
      // A crc that is not hex fails as Malformed, not as BadCrc.
      if (!expected) return malformed();
      if (!crc_matches(body, *expected)) return std::unexpected(PacketError::BadCrc);
    }
  }
  const std::string text = cp1250.decode(body);
  Parser reader{text};
  auto level = reader.nodes();
  if (!level) return std::unexpected(level.error());
  // Only the body's elements are returned; loose text at its top level is dropped.
  return std::move(level->elements);
}

}  // namespace bridge::fiscal::novitus_xml

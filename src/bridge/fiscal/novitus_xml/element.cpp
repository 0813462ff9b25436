/*
 * Builds, renders and reads back the XML elements of Novitus packets. On render, names are written
 * as given, while attribute values and text go through escape. clean turns control characters and
 * runs of blanks into single blanks. decode_entities turns entity references back into characters
 * and is applied to text that was read in. render recurses through children, writing each
 * element's text before its children.
 */
#include "bridge/fiscal/novitus_xml/element.hpp"

#include "bridge/common/decimal.hpp"
#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/novitus_xml/hex.hpp"

namespace bridge::fiscal::novitus_xml {

namespace {

// Code points up to the space and the range 127–159 count as separators.
bool is_separator(char32_t cp) { return cp <= 32 || (cp >= 127 && cp <= 159); }

// Gives the byte offset just past the last character that is not valid white space: "ab  " gives
// 2, and an invalid sequence at the end is kept.
std::size_t end_without_trailing_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = utf8::next(text, i);
    i += c.length;
    if (!(c.valid && utf8::is_space(c.value))) end = i;
  }
  return end;
}

// Only A–Z change, so bytes of multibyte UTF-8 compare exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The character an entity name stands for, when it is one we know.
std::optional<char32_t> entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  // Numeric references are "#x41"-style hex or "#65"-style decimal. Values past 0x10FFFF and
  // surrogates are refused, so only Unicode scalar values come out.
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  std::optional<char32_t> cp;
  if (name[1] == 'x' || name[1] == 'X') {
    cp = parse_hex32(name.substr(2));
  } else {
    cp = decimal::parse_unsigned<std::uint32_t>(name.substr(1));
  }
  if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

}  // namespace

El El::make(std::string name) { return El{.name = std::move(name)}; }

El El::make_short(std::string name) { return El{.name = std::move(name), .self_closing = true}; }

// Each chain method consumes the element and moves it on. A repeated attribute name is appended
// again, and get still finds the first one.
El El::attr(std::string attr_name, std::string value) && {
  attrs.emplace_back(std::move(attr_name), std::move(value));
  return std::move(*this);
}

El El::child(El element) && {
  children.push_back(std::move(element));
  return std::move(*this);
}

El El::with_text(std::string content) && {
  text = std::move(content);
  return std::move(*this);
}

std::optional<std::string_view> El::get(std::string_view attr_name) const {
  for (const auto& [n, v] : attrs) {
    if (n == attr_name) return std::string_view(v);
  }
  return std::nullopt;
}

bool El::is(std::string_view attr_name, std::string_view expected) const {
  const auto v = get(attr_name);
  // The value is trimmed before the case-blind comparison: state=" Close " matches "close".
  return v && equal_ignoring_ascii_case(utf8::trim(*v), expected);
}

std::string El::render() const {
  std::string out = "<" + name;
  for (const auto& [n, v] : attrs) {
    out += ' ';
    out += n;
    out += "=\"";
    out += escape(v);
    out += '"';
  }
  const std::string t = escape(text);
  // The test is on the escaped text, so text that cleans to nothing does not keep a make_short
  // element from self-closing. An element made by make always gets both tags.
  if (children.empty() && t.empty() && self_closing) return out + "/>";
  out += '>';
  // A text of blanks alone would vanish in cleaning; the printer still gets one blank.
  out += t.empty() && !text.empty() ? std::string("&#32;") : t;
  for (const El& c : children) out += c.render();
  out += "</" + name + ">";
  return out;
}

// A separator adds a blank only when the output is not empty and does not already end in one. "\t
// a\n\nb " gives "a b": leading separators vanish, runs collapse, and the trailing blank goes with
// the final trim.
std::string clean(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = utf8::next(text, i);
    i += c.length;
    if (is_separator(c.value)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      utf8::append(out, c.value);
    }
  }
  out.resize(end_without_trailing_space(out));
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  for (char c : clean(text)) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      // The double quote becomes two apostrophes, not an entity, so a value never ends its
      // double-quoted attribute.
      case '"': out += "''"; break;
      default: out += c;
    }
  }
  return out;
}

std::string decode_entities(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    const auto semi = text.find(';', amp + 1);
    // An entity name counts only when its ';' lies within 10 bytes of the '&'. Otherwise, or when
    // the name is unknown, the '&' is copied and scanning resumes right after it.
    if (semi != std::string_view::npos && semi - amp <= 10) {
      if (const auto cp = entity(text.substr(amp + 1, semi - amp - 1))) {
        utf8::append(out, *cp);
        i = semi + 1;
        continue;
      }
    }
    out += '&';
    i = amp + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace bridge::fiscal::novitus_xml

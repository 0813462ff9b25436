/*
 * Turns reply fields into status flags, rates, counters, text and a code page, using no device
 * I/O. Status replies are first reduced to a key-to-value map; each flag is then one bit of a
 * hexadecimal value under a key chosen by the layout. Wide layout bits go past 64, so values are
 * parsed as 128-bit numbers.
 */
#include "bridge/fiscal/elzab_proto/replies.hpp"

#include <map>

#include "bridge/common/decimal.hpp"
#include "bridge/common/utf8.hpp"

namespace bridge::fiscal::elzab_proto {

namespace {

struct BitAt {
  std::string_view key;
  unsigned bit;
};

struct Layout {
  BitAt receipt_open, last_cancelled, report_due, paper_out;
};

// Each entry is a key and a bit index. Wide bits such as 115 only fit because parse_hex128 gives
// 128 bits.
constexpr Layout kShort{{"4", 8}, {"4", 11}, {"3", 19}, {"2", 1}};
constexpr Layout kWide{{"2", 68}, {"2", 71}, {"2", 115}, {"3", 1}};

std::string lossy(const stx::Bytes& bytes) { return utf8::lossy(std::span<const std::uint8_t>(bytes)); }

// A missing key or a value that is not valid hex reads as a cleared bit, not an error.
bool bit_set(const std::map<std::string, std::string>& values, BitAt at) {
  const auto it = values.find(std::string(at.key));
  if (it == values.end()) return false;
  const auto number = parse_hex128(utf8::trim(it->second));
  return number && ((*number >> at.bit) & 1) != 0;
}

}  // namespace

std::optional<unsigned __int128> parse_hex128(std::string_view text) {
  // A lone "+" becomes empty after the strip and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // The check comes before the shift: if the top four bits are already set, shifting would drop
    // them. So 32 hex digits fit and a 33rd that would overflow is refused.
    if (value >> 124 != 0) return std::nullopt;  // one more digit would not fit
    value = (value << 4) | digit;
  }
  return value;
}

StatusFlags status_flags(const stx::Reply& reply, StatusLayout layout) {
  std::map<std::string, std::string> values;
  for (const auto& field : reply.fields) {
    if (field.tag != 'S') continue;
    // Key and value reset for each S field. A field without subfield A stores under the empty key,
    // and a repeated key keeps its last value.
    std::string key, value;
    for (const auto& sub : stx::subfields(field.value)) {
      if (sub.tag == 'A') key = lossy(sub.value);
      if (sub.tag == 'B') value = lossy(sub.value);
    }
    values[key] = value;
  }
  const Layout& l = layout == StatusLayout::Short ? kShort : kWide;
  return StatusFlags{.receipt_open = bit_set(values, l.receipt_open),
                      .last_cancelled = bit_set(values, l.last_cancelled),
                      .daily_report_due = bit_set(values, l.report_due),
                      .paper_out = bit_set(values, l.paper_out)};
}

std::array<std::string, 7> rates(const stx::Reply& reply) {
  std::array<std::string, 7> out{};
  const auto* field = reply.field('A');
  if (!field) return out;
  for (const auto& sub : stx::subfields(field->value)) {
    // Tags outside A to G are ignored. The slot is the tag's distance from 'A', so subfield 'C'
    // goes to index 2.
    if (sub.tag >= 'A' && sub.tag <= 'G') out[sub.tag - 'A'] = std::string(utf8::trim(lossy(sub.value)));
  }
  return out;
}

std::string text(const stx::Reply& reply, std::uint8_t tag) {
  const auto* field = reply.field(tag);
  return field ? lossy(field->value) : std::string();
}

std::optional<std::uint32_t> counter(const stx::Reply& reply, std::uint8_t tag) {
  const auto* field = reply.field(tag);
  if (!field) return std::nullopt;
  return decimal::parse_unsigned<std::uint32_t>(utf8::trim(lossy(field->value)));
}

stx::CodePage code_page(const stx::Reply& reply) {
  // Only the first A subfield is read: an unknown name breaks out of the loop and falls through to
  // CP1250.
  if (const auto* field = reply.field('w')) {
    for (const auto& sub : stx::subfields(field->value)) {
      if (sub.tag != 'A') continue;
      if (auto page = stx::CodePage::from_name(lossy(sub.value))) return *page;
      break;
    }
  }
  return stx::CodePage::Cp1250;
}

}  // namespace bridge::fiscal::elzab_proto

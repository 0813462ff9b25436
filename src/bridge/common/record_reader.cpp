/*
 * Implements the record reader's member readers and the texts of their failures. Each public
 * reader goes through required() or defaulted(), which return nullptr once any failure is
 * recorded; it then checks the JSON type and converts. fail() keeps only the first message, so
 * calls after a failure give defaults without replacing it. find() turns the mark of a repeated
 * key into a "duplicate field" failure. describe() renders the value found for every type or value
 * message.
 */
#include "bridge/common/record_reader.hpp"

namespace bridge::json {

namespace {

// Long texts are cut so that a message stays one readable line.
constexpr std::size_t shown_text = 40;

// Backquotes each name and joins them with a comma and a blank: {"network", "path"} gives
// `network`, `path`. No names gives an empty text.
std::string quoted_names(std::span<const std::string_view> names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += "`";
    out += name;
    out += "`";
  }
  return out;
}

// `min` is printed signed and `max` unsigned, so both ends of int64_t and uint64_t ranges print
// exactly: for uint16_t this gives "an integer from 0 to 65535".
std::string range_text(std::int64_t min, std::uint64_t max) {
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer `" + dump_compact(value) + "`";
    case Value::value_t::number_float:
      return "floating point `" + dump_compact(value) + "`";
    case Value::value_t::string: {
      // The dumped form carries the quotes and escapes, so the opening quote counts among the 40
      // shown bytes.
      std::string text = dump_compact(value);
      if (text.size() > shown_text) {
        // Cut between characters, never inside one: the message reaches the page
        // as an error text and must stay valid UTF-8.
        std::size_t cut = shown_text;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // When byte 40 is a continuation byte, the cut steps back to that character's lead byte
        // and drops the whole character. The closing quote is then lost and "..." marks the cut.
        text = text.substr(0, cut) + "...";
      }
      return "string " + text;
    }
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    default:
      return "an unexpected value";
  }
}

// After this failure every find() gives nullptr, because the value is checked again for being an
// object.
RecordReader::RecordReader(const Value& value) : value_(value) {
  if (!value_.is_object()) fail("invalid type: " + describe(value_) + ", expected an object");
}

// Does not check ok() itself. nullable() calls it directly and checks ok() afterwards.
const Value* RecordReader::find(std::string_view key) {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(std::string(key));
  if (it == value_.end()) return nullptr;
  if (is_repeated(*it)) {
    fail("duplicate field `" + std::string(key) + "`");
    return nullptr;
  }
  return &*it;
}

void RecordReader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void RecordReader::fail_type(std::string_view key, const Value& found, std::string_view expected) {
  fail("invalid type for `" + std::string(key) + "`: " + describe(found) + ", expected " + std::string(expected));
}

void RecordReader::fail_value(std::string_view key, const Value& found, std::string_view expected) {
  fail("invalid value for `" + std::string(key) + "`: " + describe(found) + ", expected " +
       std::string(expected));
}

// A repeated key has already failed inside find(), so the ok() check keeps "missing field" for a
// key that is truly absent.
const Value* RecordReader::required(std::string_view key) {
  if (!ok()) return nullptr;
  const Value* v = find(key);
  if (!v && ok()) fail("missing field `" + std::string(key) + "`");
  return v;
}

const Value* RecordReader::defaulted(std::string_view key) {
  if (!ok()) return nullptr;
  const Value* v = find(key);
  // A default stands in for an absent key only: null is a value, and a wrong one.
  if (v && v->is_null()) {
    fail_type(key, *v, "a value (leave the key out for the default)");
    return nullptr;
  }
  return v;
}

std::string RecordReader::text(std::string_view key) {
  const Value* v = required(key);
  if (!v) return {};
  if (!v->is_string()) {
    fail_type(key, *v, "a string");
    return {};
  }
  return v->get<std::string>();
}

// ok() is checked before the null test because nullptr means either an absent key or a failure,
// and only the absent key may give the fallback.
std::string RecordReader::text_or(std::string_view key, std::string fallback) {
  const Value* v = defaulted(key);
  if (!ok()) return {};
  if (!v) return fallback;
  if (!v->is_string()) {
    fail_type(key, *v, "a string");
    return {};
  }
  return v->get<std::string>();
}

bool RecordReader::boolean(std::string_view key) {
  const Value* v = required(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail_type(key, *v, "a boolean");
    return false;
  }
  return v->get<bool>();
}

bool RecordReader::boolean_or(std::string_view key, bool fallback) {
  const Value* v = defaulted(key);
  if (!ok()) return false;
  if (!v) return fallback;
  if (!v->is_boolean()) {
    fail_type(key, *v, "a boolean");
    return false;
  }
  return v->get<bool>();
}

// An integer outside 0..max is a wrong value, anything else a wrong type. For uint16_t, -1 gives
// "invalid value", "12" gives "invalid type".
std::optional<std::uint64_t> RecordReader::unsigned_in(const Value& v, std::string_view key, std::uint64_t max) {
  if (auto n = as_unsigned(v, max)) return n;
  if (v.is_number_integer()) {
    fail_value(key, v, range_text(0, max));
  } else {
    fail_type(key, v, range_text(0, max));
  }
  return std::nullopt;
}

// An unsigned integer above the int64_t maximum gives nothing from as_signed yet is still an
// integer, so it is reported as a wrong value. For int8_t, 200 gives "invalid value ... expected
// an integer from -128 to 127".
std::optional<std::int64_t> RecordReader::signed_in(const Value& v, std::string_view key, std::int64_t min,
                                                    std::int64_t max) {
  const auto n = as_signed(v);
  if (n && *n >= min && *n <= max) return n;
  const auto expected = range_text(min, static_cast<std::uint64_t>(max));
  if (v.is_number_integer()) {
    fail_value(key, v, expected);
  } else {
    fail_type(key, v, expected);
  }
  return std::nullopt;
}

// Names match byte for byte, letter case included. The index follows the order of `names`.
std::size_t RecordReader::choose(const Value& v, std::string_view key,
                                 std::span<const std::string_view> names) {
  if (!v.is_string()) {
    fail_type(key, v, "one of " + quoted_names(names));
    return 0;
  }
  const auto& text = v.get_ref<const std::string&>();
  std::size_t index = 0;
  for (auto name : names) {
    if (text == name) return index;
    ++index;
  }
  fail("unknown variant `" + text + "`, expected one of " + quoted_names(names));
  return 0;
}

std::size_t RecordReader::choice(std::string_view key, std::span<const std::string_view> names) {
  const Value* v = required(key);
  return v ? choose(*v, key, names) : 0;
}

// An absent key gives `fallback` as it stands, without looking at `names`.
std::size_t RecordReader::choice_or(std::string_view key, std::span<const std::string_view> names,
                                    std::size_t fallback) {
  const Value* v = defaulted(key);
  if (!ok()) return 0;
  return v ? choose(*v, key, names) : fallback;
}

// list() appends " in `key[i]`" to the item's message, giving, for example, "... expected a string
// in `printers[2]`".
std::vector<std::string> RecordReader::texts(std::string_view key) {
  return list<std::string>(key, [](const Value& item) -> std::expected<std::string, std::string> {
    if (!item.is_string()) return std::unexpected("invalid type: " + describe(item) + ", expected a string");
    return item.get<std::string>();
  });
}

}  // namespace bridge::json

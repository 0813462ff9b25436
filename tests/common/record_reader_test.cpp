/*
 * Exercises the record reader. JSON is parsed with parse_marking_repeats, one RecordReader reads
 * each Sample member as a plain value, and finish returns either the built record or the first
 * failure's message. Nested records are read by helpers that open their own reader. list and
 * nullable append the element's place, such as `amounts[1]` or `note`, to those helpers' messages.
 */
#include "bridge/common/record_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using bridge::json::parse_marking_repeats;
using bridge::json::RecordReader;
using bridge::json::Value;

namespace {

// A record that uses every kind of member the reader offers.
struct Sample {
  std::string id;
  std::int16_t delta = 0;
  bool flag = false;
  bool loud = true;
  std::size_t mode = 0;
  std::vector<std::string> tags;
  std::vector<std::int64_t> amounts;
  std::optional<std::string> note;
  bool operator==(const Sample&) const = default;
};

// choice_or returns the index of the matched text in this array, so "off" reads as 0 and "on" as
// 1; read_sample passes 1 as the index used when mode is absent.
constexpr std::string_view modes[] = {"off", "on"};

// list calls this once per element of amounts; a failure here comes back with that element's place
// appended, as in "missing field `cents` in `amounts[1]`".
std::expected<std::int64_t, std::string> read_amount(const Value& v) {
  RecordReader r(v);
  const auto cents = r.integer<std::int64_t>("cents");
  return r.finish(cents);
}

// A JSON null note gives an empty optional; an object comes through here, and a failure inside it
// gets " in `note`" appended.
std::expected<std::string, std::string> read_note(const Value& v) {
  RecordReader r(v);
  auto text = r.text("text");
  return r.finish(std::move(text));
}

// Members are read in this order, which decides which fault is reported when several are present:
// {"delta":1} reports the missing id, not the missing flag or tags.
std::expected<Sample, std::string> read_sample(std::string_view text) {
  const auto v = parse_marking_repeats(text);
  if (!v) return std::unexpected(v.error());
  RecordReader r(*v);
  Sample s;
  s.id = r.text("id");
  s.delta = r.integer<std::int16_t>("delta");
  s.flag = r.boolean("flag");
  s.loud = r.boolean_or("loud", true);
  s.mode = r.choice_or("mode", modes, 1);
  s.tags = r.texts("tags");
  s.amounts = r.list<std::int64_t>("amounts", read_amount);
  s.note = r.nullable<std::string>("note", read_note);
  return r.finish(std::move(s));
}

TEST(RecordReader, ReadsMembersWithDefaultsAndNestedRecords) {
  struct Case {
    const char* text;
    Sample expected;
  };
  // The first case sits on the int16 floor and leaves loud, mode and note out, so they read as
  // true, index 1 and empty; the second writes every member in reverse order among unknown keys,
  // with cents at the int64 minimum.
  const std::vector<Case> cases = {
      {R"({"id":"a","delta":-32768,"flag":false,"tags":[],"amounts":[]})", {"a", -32768, false, true, 1, {}, {}, {}}},
      {R"({"x":{"y":[null]},"amounts":[{"cents":-9223372036854775808},{"cents":5,"z":1}],"tags":["t","u"],)"
       R"("mode":"off","loud":false,"flag":true,"delta":32767,"id":"","note":{"text":"n"}})",
       {"", 32767, true, false, 0, {"t", "u"}, {INT64_MIN, 5}, "n"}},
      {R"({"id":"a","delta":0,"flag":true,"tags":[],"amounts":[],"note":null})", {"a", 0, true, true, 1, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    const auto s = read_sample(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << "\n  error: " << s.error();
    EXPECT_EQ(*s, c.expected) << c.text;
  }
}

TEST(RecordReader, KeepsTheFirstFailureWithItsPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Some texts also lack later required members, yet only the first fault is reported: -32769 is
  // named although flag is missing. loud refuses null although it has a default.
  const std::vector<Case> cases = {
      {"[]", "invalid type: an array, expected an object"},
      {R"({"delta":1})", "missing field `id`"},
      {R"({"id":"a","delta":32768,"flag":true,"tags":[],"amounts":[]})",
       "invalid value for `delta`: integer `32768`, expected an integer from -32768 to 32767"},
      {R"({"id":"a","delta":-32769})", "invalid value for `delta`: integer `-32769`, expected an integer from -32768 to 32767"},
      {R"({"id":"a","delta":1.5})", "invalid type for `delta`: floating point `1.5`, expected an integer from -32768 to 32767"},
      {R"({"id":"a","delta":1,"flag":"yes"})", "invalid type for `flag`: string \"yes\", expected a boolean"},
      {R"({"id":"a","delta":1,"flag":true,"loud":null})", "invalid type for `loud`: null"},
      {R"({"id":"a","delta":1,"flag":true,"mode":"ON"})", "unknown variant `ON`, expected one of `off`, `on`"},
      {R"({"id":"a","delta":1,"flag":true,"mode":1})", "invalid type for `mode`: integer `1`, expected one of `off`, `on`"},
      {R"({"id":"a","delta":1,"flag":true,"tags":[true]})", "invalid type: boolean `true`, expected a string in `tags[0]`"},
      {R"({"id":"a","delta":1,"flag":true,"tags":[],"amounts":[{"cents":1},{}]})", "missing field `cents` in `amounts[1]`"},
      {R"({"id":"a","delta":1,"flag":true,"tags":[],"amounts":[],"note":{"text":1}})",
       "invalid type for `text`: integer `1`, expected a string in `note`"},
  };
  for (const auto& c : cases) {
    const auto s = read_sample(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.text << "\n  error: " << s.error();
  }
  // A long text shows cut short, so that a message stays one line.
  const auto long_text = read_sample(R"({"id":"a","delta":"0123456789012345678901234567890123456789012345"})");
  ASSERT_FALSE(long_text.has_value());
  // The string is cut after 39 bytes, and "..." stands in place of the rest and the closing quote.
  EXPECT_EQ(long_text.error(),
            "invalid type for `delta`: string \"012345678901234567890123456789012345678..., expected an "
            "integer from -32768 to 32767");
  // The cut never splits a character: a two-byte letter across the limit goes whole.
  const auto letters = read_sample(R"({"id":"a","delta":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaŻŻŻŻ"})");
  ASSERT_FALSE(letters.has_value());
  // With 39 bytes kept, the first Ż would need a byte past the limit, so none of it is kept.
  EXPECT_EQ(letters.error(),
            "invalid type for `delta`: string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..., expected an "
            "integer from -32768 to 32767");
  // The same cut with the three-byte euro sign, which also falls across the limit and is left out
  // whole.
  const auto three_bytes = read_sample(R"({"id":"a","delta":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa€€€"})");
  ASSERT_FALSE(three_bytes.has_value());
  EXPECT_EQ(three_bytes.error(),
            "invalid type for `delta`: string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..., expected an "
            "integer from -32768 to 32767");
}

// Text from outside may write a key twice: every kind of member refuses it where
// the record reads that key, and a key the record does not define is skipped.
TEST(RecordReader, AKeyWrittenTwiceIsRefusedWhereItIsRead) {
  const std::string rest = R"("delta":1,"flag":true,"tags":[],"amounts":[])";
  // Each text repeats one key the record reads, and the message must match whole; the tags case
  // gets its second tags from rest, and a repeat inside an amounts element carries that element's
  // place.
  const std::pair<std::string, const char*> refused[] = {
      {R"({"id":"a","id":"a",)" + rest + "}", "duplicate field `id`"},
      {R"({"id":"a","delta":1,"delta":2,"flag":true,"tags":[],"amounts":[]})", "duplicate field `delta`"},
      {R"({"id":"a","loud":true,"loud":true,)" + rest + "}", "duplicate field `loud`"},
      {R"({"id":"a","mode":"on","mode":"off",)" + rest + "}", "duplicate field `mode`"},
      {R"({"id":"a","tags":[],)" + rest + "}", "duplicate field `tags`"},
      {R"({"id":"a","note":null,"note":null,)" + rest + "}", "duplicate field `note`"},
      {R"({"id":"a","delta":1,"flag":true,"tags":[],"amounts":[{"cents":1,"cents":1}]})",
       "duplicate field `cents` in `amounts[0]`"},
  };
  for (const auto& [text, error] : refused) {
    const auto s = read_sample(text);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_EQ(s.error(), error) << text;
  }
  // The repeats here sit only in keys nothing reads: x and the y inside it, z in an amounts
  // element and u in note. Reading succeeds, and loud and mode take their defaults.
  const auto skipped =
      read_sample(R"({"id":"a","x":1,"x":[{"y":1,"y":2}],"amounts":[{"cents":5,"z":1,"z":2}],"delta":1,"flag":true,)"
                  R"("tags":[],"note":{"text":"n","u":{},"u":[]}})");
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_EQ(*skipped, (Sample{"a", 1, true, true, 1, {}, {5}, "n"}));
}

}  // namespace

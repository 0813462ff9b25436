// Command payloads, subfield lists and reply payloads.

#include <gtest/gtest.h>

#include <string>

#include "bridge/fiscal/stx/command.hpp"

namespace {

using namespace bridge::fiscal::stx;

// These helpers convert between literals and bytes, so expectations can be written as strings with
// escaped separators.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string s(const Bytes& v) { return std::string(v.begin(), v.end()); }

// Each field appends GS (0x1D), its tag and its value. An empty value still gets its separator and
// tag, so 'w' with no bytes adds "\x1dw".
TEST(Command, FieldsChainAfterTheName) {
  const Bytes text = b("Ab\xA5");
  const Command c = Command::new_("ySR").field('A', "1").field('w', Bytes{}).field('B', text);
  // The literal is split after each \x escape, so a following hex-looking letter such as A or B is
  // not swallowed into the escape.
  EXPECT_EQ(s(c.bytes()), "ySR\x1d" "A1\x1dw\x1d" "BAb\xA5");

  Command named = Command::new_("YSR");
  // The result of field is discarded here, so the expected bytes show that field changes the
  // command it is called on.
  named.field('K', "12,50").field('G', "1");
  EXPECT_EQ(s(named.bytes()), "YSR\x1dK12,50\x1dG1");
  // A command with no fields is just its name, with no trailing separator.
  EXPECT_EQ(s(Command::new_("XHR").bytes()), "XHR");
}

// join puts the separator only between fields: one field gives no separator at all, and no fields
// give an empty result.
TEST(Join, Separators) {
  EXPECT_EQ(s(join(RS, {{'A', b("1")}, {'B', b("2")}})), "A1\x1e" "B2");
  EXPECT_EQ(s(join(US, {{'A', b("x")}, {'B', {}}, {'C', b("yz")}})), "Ax\x1f" "B\x1f" "Cyz");
  EXPECT_EQ(s(join(RS, {{'Q', b("only")}})), "Qonly");
  EXPECT_TRUE(join(RS, {}).empty());
}

// The split is on RS only. Empty parts are dropped, a part that is only a tag keeps an empty
// value, and a US inside a part stays in its value.
TEST(Subfields, SplitOnRecordSeparators) {
  struct Case {
    std::string value;
    std::vector<Field> expected;
  };
  const Case cases[] = {
      {"A1\x1e" "B2", {{'A', b("1")}, {'B', b("2")}}},
      {"\x1e\x1e" "A\x1e", {{'A', {}}}},
      {"", {}},
      {"Ax\x1f" "By\x1e" "C", {{'A', b("x\x1f" "By")}, {'C', {}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(subfields(b(c.value)), c.expected) << c.value;
}

// The text before the first GS is the code. When it is empty, blank or "0" after trimming, the
// reply succeeds and the rest is parsed as fields with empty parts skipped. Any other code, even
// "00", is an error: the trimmed code is kept, the second part becomes the untrimmed message
// (invalid UTF-8 replaced), and later parts are ignored.
TEST(ReplyParse, SuccessAndFailure) {
  struct Case {
    const char* what;
    std::string payload;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {"zero", "0", std::nullopt, std::nullopt, {}},
      {"empty", "", std::nullopt, std::nullopt, {}},
      {"fields, empty parts skipped", "0\x1d" "A1\x1d\x1d" "Bxy", std::nullopt, std::nullopt,
       {{'A', b("1")}, {'B', b("xy")}}},
      {"blank code", " \x1d" "A1", std::nullopt, std::nullopt, {{'A', b("1")}}},
      {"zero with blanks", " 0\t\x1d" "C\xff", std::nullopt, std::nullopt, {{'C', b("\xff")}}},
      {"code and message", "448\x1dtext", "448", "text", {}},
      {"code alone", "12", "12", std::nullopt, {}},
      {"code and empty message", "12\x1d", "12", "", {}},
      {"message not trimmed, rest ignored", " 7 \x1d a b \x1d" "Cx", "7", " a b ", {}},
      {"message not UTF-8", "9\x1d\xff" "a", "9", "\xEF\xBF\xBD" "a", {}},
      {"code 00 is an error", "00\x1d" "A1", "00", "A1", {}},
  };
  for (const Case& c : cases) {
    const Reply r = Reply::parse(b(c.payload));
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.fields, c.fields) << c.what;
    // ok() must agree with the absence of a code in every case.
    EXPECT_EQ(r.ok(), !c.code.has_value()) << c.what;
  }
}

// When a tag repeats, field() returns its first occurrence; a tag that never appears gives nullptr
// rather than an empty field.
TEST(ReplyParse, TheFirstFieldOfATagWins) {
  const Reply r = Reply::parse(b("0\x1d" "A1\x1d" "B2\x1d" "A3"));
  ASSERT_NE(r.field('A'), nullptr);
  EXPECT_EQ(s(r.field('A')->value), "1");
  EXPECT_EQ(r.field('Z'), nullptr);
}

}  // namespace

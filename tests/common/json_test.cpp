#include "bridge/common/json.hpp"

#include <gtest/gtest.h>

#include <string>

using bridge::json::as_signed;
using bridge::json::as_unsigned;
using bridge::json::parse_marking_repeats;
using bridge::json::Value;

TEST(Parse, RefusesWhatIsNotExactlyOneDocument) {
  const char* refused[] = {
      "\xEF\xBB\xBF{}",        // byte order mark
      "{} {}",                 // second value
      "{}x",                   // trailing text
      "{\"a\":\"\xFF\"}",      // invalid UTF-8
      "/* c */ {}",            // comments
      "",
      "{\"a\":1,}",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_marking_repeats(text).has_value()) << text;
  }
}

TEST(Parse, AcceptsWhiteSpaceAroundAndRepeatedKeysInSeparateObjects) {
  auto v = parse_marking_repeats(" \t\r\n{\"a\":{\"k\":1},\"b\":{\"k\":2}}\n\r\t ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["b"]["k"], 2);
}

// Text from outside: a key written twice keeps no value but the mark, at any depth,
// and whatever the repeated values hold is passed over.
TEST(ParseMarkingRepeats, MarksAKeyWrittenTwiceInsteadOfRefusing) {
  const Value mark = bridge::json::repeated_mark();
  const struct {
    const char* text;
    Value expected;
  } cases[] = {
      {R"({"a":1,"a":2,"b":3})", {{"a", mark}, {"b", 3}}},
      {R"({"a":1,"b":3,"a":1,"a":{"x":1,"x":2}})", {{"a", mark}, {"b", 3}}},
      {R"({"o":{"k":[1,{"z":1}],"k":null},"p":[{"k":1,"k":2},{"k":3}]})",
       {{"o", {{"k", mark}}}, {"p", {{{"k", mark}}, {{"k", 3}}}}}},
      {R"({"k\u0041":1,"kA":{"deep":[[{"y":1,"y":2}]]}})", {{"kA", mark}}},
      {R"({"a":{"b":1,"b":2},"a":[]})", {{"a", mark}}},
      {R"([{"a":1},{"a":2}])", Value::array({{{"a", 1}}, {{"a", 2}}})},
  };
  for (const auto& c : cases) {
    const auto v = bridge::json::parse_marking_repeats(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text << "\n" << v->dump();
  }
  EXPECT_TRUE(bridge::json::is_repeated((*bridge::json::parse_marking_repeats(R"({"a":1,"a":2})"))["a"]));
  // Nothing else is let through: the text is still checked as strictly as JSON.
  for (const char* text : {"{\"a\":1,\"a\":}", "{\"a\":1,\"a\":[1,}", "{\"a\":1,\"a\":\"\xFF\"}", "{} {}"}) {
    EXPECT_FALSE(bridge::json::parse_marking_repeats(text).has_value()) << text;
  }
}

TEST(Parse, CompactDumpSortsKeysAtEveryDepth) {
  auto v = parse_marking_repeats(R"({"z":1,"a":{"y":true,"b":null},"é/":"ü/"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(bridge::json::dump_compact(*v), R"({"a":{"b":null,"y":true},"z":1,"é/":"ü/"})");
}

TEST(StrictNumbers, OnlyIntegerLiteralsInRange) {
  struct Case {
    const char* text;
    bool port_ok;   // as_unsigned(max 65535)
    bool i64_ok;
  };
  const Case cases[] = {
      {"0", true, true},
      {"65535", true, true},
      {"65536", false, true},
      {"-1", false, true},
      {"-0", true, true},
      {"17811.5", false, false},
      {"1250.0", false, false},
      {"1e3", false, false},
      {"\"17811\"", false, false},
      {"null", false, false},
      {"true", false, false},
      {"9223372036854775807", false, true},
      {"9223372036854775808", false, false},
      {"-9223372036854775808", false, true},
      {"-9223372036854775809", false, false},
      {"18446744073709551616", false, false},
  };
  for (const auto& c : cases) {
    auto v = parse_marking_repeats(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(as_unsigned(*v, 65535).has_value(), c.port_ok) << c.text;
    EXPECT_EQ(as_signed(*v).has_value(), c.i64_ok) << c.text;
  }
  EXPECT_EQ(as_signed(*parse_marking_repeats("-300")), -300);
  EXPECT_EQ(as_unsigned(*parse_marking_repeats("4294967295"), 4294967295u), 4294967295u);
}

// The JSON library ends its input at a NUL byte, so text after one was never seen.
TEST(Parse, RefusesANulByteAnywhere) {
  const std::string refused[] = {
      std::string("{}\0", 3),
      std::string("{}\0garbage", 10),
      std::string("{\"a\":1}\0{\"a\":2}", 15),
      std::string("\0{}", 3),
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_marking_repeats(text).has_value()) << text.size();
}

TEST(NestedDeeper, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t levels;
    bool deeper;
  } cases[] = {
      {"{}", 1, false},
      {"{}", 0, true},
      {"[[]]", 1, true},
      {"[{},[],{}]", 2, false},
      {R"({"a":{"b":[1]}})", 3, false},
      {R"({"a":{"b":[1]}})", 2, true},
      {R"({"a":"[[[{{{"})", 1, false},           // brackets in a string are text
      {R"({"a":"\"[[["})", 1, false},            // so is what follows an escaped quotation mark
      {R"({"a\\":"[[[","b":[[]]})", 2, true},    // an escaped backslash ends no string
      {"12", 0, false},
      {"", 0, false},
      {std::string(1'000'000, '['), 256, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::json::nested_deeper(c.text, c.levels), c.deeper) << c.text.substr(0, 40) << " " << c.levels;
  }
}

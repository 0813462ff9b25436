#include "bridge/server/message_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/server/job.hpp"
#include "support/reference_readers.hpp"

namespace {

using bridge::json::Value;

// Same shape, same numbers of the same kind (signed, unsigned, float) at every depth.
bool same(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return a.get<double>() == b.get<double>() || (a != a && b != b);
  return a == b;
}

// Documents on which the job message readers must agree with the shared reader of
// text from outside.
const std::vector<std::string>& documents() {
  static const std::vector<std::string> all = {
      R"({"type":"status"})",
      " \t\r\n{\"type\":\"status\"}\n ",
      R"({"a":[1,-1,0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
      R"({"a":[1.5,1e3,1E-2,-0.0,0.1,123456789.123456789,2.2250738585072014e-308]})",
      R"({"a":{"b":{"c":[null,true,false,"",{}]}}})",
      R"({"s":"\u00e9\ud83d\ude00\n\t\"\\\/"})",
      R"({"k\u0041":1,"kA":2})",          // the same key, once escaped
      R"({"a":1,"a":2})",
      R"({"a":{"x":1,"x":1}})",
      R"([{"x":1},{"x":1}])",               // the same key in two objects is fine
      R"({"a":1,})",
      R"([1,2,])",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":+1})",
      R"({"a":NaN})",
      R"({"a":"\ud800"})",                 // lone surrogate escape
      R"({"a":"\udc00x"})",
      R"({"a":"\x"})",
      "{\"a\":\"\x01\"}",                   // raw control character
      "{\"a\":\"\xC3\xA9\"}",
      "{\"a\":\"\xC3\"}",                   // broken UTF-8
      "{\"a\":\"\xED\xA0\x80\"}",          // encoded surrogate
      "\xEF\xBB\xBF{}",                     // byte order mark
      R"({} {})",
      R"({}x)",
      R"(// c
{})",
      R"({/*c*/})",
      "",
      "   ",
      "null",
      "\"text\"",
      "12",
      "[]",
      R"({"a":tru})",
      R"({"a":[)",
      std::string("{\"a\":1}\0", 8),
      R"({"a":1e400})",                     // too large for a double
      R"({"a":-1E+400})",
      R"({"a":1e99999999999999999999})",
      R"({"a":1.7976931348623159e308})",
      R"({"a":1e-400})",                    // too small: zero
      R"({"a":0e99999999999999999999})",    // an exponent beyond 32 bits
      R"({"a":1e-99999999999999999999,"b":[{"c":"d"}]})",
      R"({"a":1e-99999999999999999999,"a":1})",
      R"({"a":123456789012345678901234567890})",
      R"({"a":"\ud83d\u0041"})",             // high surrogate without its low half
      R"({"a":"\uDBFF\uDFFF"})",
      R"({"\ud800":1})",
      // Below members that are read or only checked.
      R"({"type":"status","pad":{"a":1,"a":2}})",
      R"({"type":"status","pad":[{"k\u0041":1,"kA":2}]})",
      R"({"type":"status","pad":[{"x":{"y":1,"y":2}}]})",
      R"({"type":"status","pad":[{"x":1},{"x":1}],"s":{"a":[1,{"b":2}]}})",
      R"({"pad":1,"pad":2,"a":3})",
      R"({"p\u0061d":1,"pad":2})",
      R"({"a":{"\u0062":1,"b":2}})",
      R"({"pad":"\ud800","a":1})",
      "{\"pad\":\"\xC3\",\"a\":1}",
      R"({"pad":[1e400],"a":1})",
      R"({"pad":[1e-400,-0,0.5,"\"\\"],"a":1})",
      R"({"a":1,"s":"kept"} [])",
      R"({"a":1,"pad":[[[[]]]]})",
      // Keys written twice inside members that are kept.
      R"({"a":{"x":1,"x":[1,{"y":2}]},"s":"t"})",
      R"({"a":[{"x":1,"x":2,"x":3},{"x":4}],"s":{"k":{"z":1,"z":1}}})",
      R"({"a":{"k\u0041":1,"kA":{"q":1,"q":2}},"pad":{"q":1,"q":2}})",
      R"({"a":{"x":{"y":1,"y":2},"x":1},"a":2})",
      R"({"a":{"x":1,"x":[1,}})",
      R"({"s":1,"a":1,"s":2})",
  };
  return all;
}

// Every document as the one member kept of a job: the job message reader must take
// exactly the documents the shared reader takes, with the same values and the same
// marks of repeated keys at every depth.
TEST(MessageJson, AgreesWithTheSharedReader) {
  constexpr std::string_view keep[] = {"a"};
  for (const auto& document : documents()) {
    const std::string text = R"({"a":)" + document + "}";
    const auto strict = bridge::json::parse_marking_repeats(text);
    const auto fast = bridge::server::parse_job_members(text, keep);
    EXPECT_EQ(fast.has_value(), strict.has_value()) << text;
    if (fast.has_value() != strict.has_value()) continue;
    if (strict) {
      EXPECT_TRUE(same(fast->value, *strict)) << text << "\n" << fast->value.dump() << "\n" << strict->dump();
    }
  }
}

TEST(MessageJson, LongStringsAndDeepNesting) {
  constexpr std::string_view keep[] = {"a", "data"};
  const std::string data(3'000'000, 'Q');
  auto long_string = bridge::server::parse_job_members(R"({"data":")" + data + R"("})", keep);
  ASSERT_TRUE(long_string);
  EXPECT_EQ(long_string->value["data"], data);

  // The message object itself is the first level.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto member = [&](std::size_t depth) { return R"({"a":)" + nested(depth - 1) + "}"; };
  EXPECT_TRUE(bridge::server::parse_job_members(member(bridge::server::max_depth), keep));
  EXPECT_FALSE(bridge::server::parse_job_members(member(bridge::server::max_depth + 1), keep));
  // Also where the message is read a second time for an unusual exponent.
  const auto with_exponent = [&](std::size_t depth) {
    return R"({"a":[0e99999999999999999999,)" + nested(depth - 2) + "]}";
  };
  EXPECT_TRUE(bridge::server::parse_job_members(with_exponent(bridge::server::max_depth), keep));
  EXPECT_FALSE(bridge::server::parse_job_members(with_exponent(bridge::server::max_depth + 1), keep));
}

// Reading only some members of a job: the same verdict as reading the whole
// document, except that a kept member written twice refuses it; the same values for
// the members kept, nothing else built.
TEST(MessageJson, MembersOfAJobAgreeWithTheSharedReader) {
  constexpr std::string_view keep[] = {"a", "s"};
  for (const auto& text : documents()) {
    auto strict = bridge::json::parse_marking_repeats(text);
    bool readable = strict && strict->is_object();
    for (const auto key : keep) {
      if (readable && strict->contains(key)) readable = !bridge::json::is_repeated((*strict)[std::string(key)]);
    }
    const auto members = bridge::server::parse_job_members(text, keep);
    EXPECT_EQ(members.has_value(), readable) << text;
    if (!members || !readable) continue;
    Value expected = Value::object();
    for (const auto key : keep) {
      if (strict->contains(key)) expected[std::string(key)] = (*strict)[std::string(key)];
    }
    EXPECT_TRUE(same(members->value, expected)) << text << "\n" << members->value.dump();
  }
}

TEST(MessageJson, MembersOfAJobHoldAtMostSoManyValues) {
  constexpr std::string_view keep[] = {"a"};
  const auto with_values = [](std::size_t n) {  // the object, its member and n - 2 numbers
    std::string text = R"({"a":[)";
    for (std::size_t i = 0; i + 2 < n; ++i) text += i == 0 ? "0" : ",0";
    return text + R"(],"pad":[1]})";
  };
  EXPECT_TRUE(bridge::server::parse_job_members(with_values(bridge::server::max_job_values), keep));
  EXPECT_FALSE(bridge::server::parse_job_members(with_values(bridge::server::max_job_values + 1), keep));
  // Values that are only checked do not count.
  std::string checked = R"({"a":1,"pad":[)";
  for (std::size_t i = 0; i < 2 * bridge::server::max_job_values; ++i) checked += i == 0 ? "0" : ",0";
  EXPECT_TRUE(bridge::server::parse_job_members(checked + "]}", keep));
}

// The connection's terminal check reads only two members, and decides as a reader of
// the whole message does.
TEST(MessageJson, TerminalMemberAgreesWithAReaderOfTheWholeMessage) {
  std::vector<std::string> texts = documents();
  const auto nested = [](std::size_t levels) {
    return R"({"type":"terminal","terminal":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  texts.insert(texts.end(), {
      R"({"type":"terminal","terminal":{"action":"open","port":1}})",
      R"({"terminal":5,"type":"terminal","other":true})",
      R"({"type":"terminal"})",
      R"({"type":"terminal","terminal":null})",
      R"({"type":"print","terminal":{"action":"open"}})",
      R"({"type":"Terminal","terminal":{}})",
      R"({"type":["terminal"],"terminal":{}})",
      R"({"type":"termin\u0061l","terminal":{"x":"\u0041"}})",
      R"({"type":"terminal","terminal":{},"terminal":{}})",
      R"({"type":"terminal","type":"terminal","terminal":{}})",
      R"({"type":"terminal","terminal":{},"pad":{"a":1,"a":1}})",
      R"({"type":"terminal","terminal":{"action":"recv","timeout_ms":1,"timeout_ms":2}})",
      R"({"type":"terminal","terminal":{"a":1},"pad":[1,{"b":[true]}]})",
      R"(["terminal"])",
      R"({"type":"terminal","terminal":{}} trailing)",
      nested(256),
      nested(257),
  });
  for (const auto& text : texts) {
    EXPECT_EQ(bridge::server::terminal_member(text), testing_support::terminal_job_of(text)) << text;
  }
}

}  // namespace

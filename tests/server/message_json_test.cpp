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

// Far exponents 250 levels deep, thousands of them, between strings and keys that
// hold such literals too.
std::string many_far_exponents() {
  constexpr std::size_t levels = 250;
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"([-1e-9999999999,"1e9999999999\"",)";
  for (int i = 0; i < 5'000; ++i) text += R"(0e9999999999,{"1e9999999999":[-0E+99999999999,"\\"]},1.5,)";
  return text + "0" + std::string(levels, ']');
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
      // Far exponents among strings, keys and text that is not JSON: after the first,
      // the reader finds them itself.
      R"([0e9999999999,"0e9999999999","1e9999999999",{"1e9999999999":-0e9999999999,"0e9999999999":"x"}])",
      R"([1e-9999999999,"\\",-1e-9999999999,"\\\"1e9999999999\\\\",0E+9999999999,"\u0022,1e9999999999"])",
      R"([0e9999999999,"\\",1e9999999999])",  // after an escaped backslash, outside the string
      R"([0e9999999999,"\"",1e9999999999])",
      R"([0e9999999999,"\",1e9999999999"])",
      R"({"0e9999999999":0e9999999999,"1e9999999999":1e9999999999})",
      R"([0e9999999999,00e9999999999])",
      R"([0e9999999999,-01e-9999999999])",
      R"([0e9999999999,-])",
      R"([0e9999999999,-e9999999999])",
      R"([0e9999999999,--0e9999999999])",
      R"([0e9999999999,+0e9999999999])",
      R"([0e9999999999,1.e-9999999999])",
      R"([0e9999999999,.5e-9999999999])",
      R"([0e9999999999,1e+-9999999999])",
      R"([0e9999999999,0e9999999999e])",
      R"([0e9999999999,0e9999999999-])",
      R"([0e9999999999,0e9999999999x])",
      R"([0e9999999999,truex])",
      R"([0e9999999999 0e9999999999])",
      R"([0e9999999999,"a"0e9999999999])",
      R"({"a":0e9999999999,0e9999999999:1})",
      R"([0e9999999999,1e-5000,-0.0e-00000000000000099999999999,0e2147483648,12.5e-2147483648,true,null])",
      R"([0e9999999999]0e9999999999)",
      many_far_exponents(),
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
  // Also with numbers of far exponents in between, in the member read and around it.
  const auto with_far_values = [](std::size_t n) {
    std::string text = R"({"pad":[0e9999999999],"a":[)";
    for (std::size_t i = 0; i + 2 < n; ++i) text += i == 0 ? "0" : i % 1000 == 0 ? ",1e-9999999999" : ",0";
    text += R"(],"pad":[0e9999999999)";
    for (std::size_t i = 0; i < 2 * bridge::server::max_job_values; ++i) text += ",0e9999999999";
    return text + "]}";
  };
  EXPECT_TRUE(bridge::server::parse_job_members(with_far_values(bridge::server::max_job_values), keep));
  EXPECT_FALSE(bridge::server::parse_job_members(with_far_values(bridge::server::max_job_values + 1), keep));
}

// What the job reader makes of a message: the members it read, or "refused".
std::string read_as(const std::string& text) {
  auto job = bridge::server::read_job(text);
  if (!job) return "refused";
  Value read = {{"type", job->type}, {"role", job->role}, {"data", job->data}};
  if (job->fiscal) read["fiscal"] = *job->fiscal;
  if (job->scale) read["scale"] = *job->scale;
  return read.dump();
}

// Exponents beyond 32 bits, which the fast parser gives up on, in members that are
// read and in members that are not: the same verdicts and values as for any other
// number, with what comes after the number read on as usual.
TEST(MessageJson, FarExponentsReadAsTheirValues) {
  const std::string status = R"({"data":"","role":"","type":"status"})";
  const struct {
    std::string text;
    std::string read;
  } cases[] = {
      {R"({"type":"status","z":0e9999999999})", status},
      {R"({"type":"status","z":1e-9999999999,"x":[{"a":1,"a":2},"\u00e9",{}]})", status},
      {R"({"z":[0E+99999999999999999999],"type":"status" } )", status},
      // Beyond a double: no value to give, read or not.
      {R"({"type":"status","z":1e9999999999})", "refused"},
      {R"({"type":"status","z":[-2.5E+9999999999]})", "refused"},
      {R"({"type":"fiscal","fiscal":{"a":9e9999999999}})", "refused"},
      // Signed zeros where they are read, several in a row, deep down.
      {R"({"type":"fiscal","fiscal":{"a":1e-9999999999,"b":[-0e9999999999,0.000e+9999999999,7,-1.5e-9999999999]}})",
       R"({"data":"","fiscal":{"a":0.0,"b":[-0.0,0.0,7,-0.0]},"role":"","type":"fiscal"})"},
      {R"({"type":"scale","scale":{"a":[[{"b":1e-99999999999999999999}],0e9999999999],"c":"d"}})",
       R"({"data":"","role":"","scale":{"a":[[{"b":0.0}],0.0],"c":"d"},"type":"scale"})"},
      // What was read before the number still counts after it.
      {R"({"type":"status","z":0e9999999999,"type":"status"})", "refused"},
      {R"({"type":"fiscal","fiscal":{"a":0e9999999999,"a":1,"b":{"c":1e-9999999999,"c":2}}})",
       R"({"data":"","fiscal":{"a":{"bytes":[],"subtype":null},"b":{"c":{"bytes":[],"subtype":null}}},)"
       R"("role":"","type":"fiscal"})"},
      {R"({"type":"print","z":[0e9999999999,{"q":[1e-9999999999]}],"role":"bar","data":"QQ=="})",
       R"({"data":"QQ==","role":"bar","type":"print"})"},
      {R"({"type":0e9999999999})", "refused"},
      {R"({"type":"print","role":1e-9999999999})", "refused"},
      // Not JSON after the number.
      {R"({"type":"status","z":1e-9999999999.5})", "refused"},
      {R"({"type":"status","z":1e-9999999999e1})", "refused"},
      {R"({"type":"status","z":[1e-9999999999 1]})", "refused"},
      {R"({"type":"status","z":[1e-9999999999]]})", "refused"},
      {R"({"type":"status","z":0e9999999999)", "refused"},
      {R"({"type":"status","z":0e9999999999} 0)", "refused"},
      {R"({"type":"status","z":0e9999999999} 0e9999999999)", "refused"},
      {R"(0e9999999999)", "refused"},
      {R"([0e9999999999])", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(c.text), c.read) << c.text;

  // Thousands of them, down to 250 levels, and then the data: left in the text, read
  // out of a copy of the message or in place.
  const auto print_job = [](std::size_t levels, const std::string& data) {
    std::string text = R"({"type":"print","role":"bar","z":)";
    for (std::size_t i = 0; i < levels; ++i) text += R"([0e9999999999,"1e9999999999",)";
    for (int i = 0; i < 5'000; ++i) text += R"(-1e-9999999999,{"data":"\\","QQ==":0E+9999999999},)";
    return text + "0" + std::string(levels, ']') + R"(,"data":")" + data + R"("})";
  };
  constexpr std::string_view job_members[] = {"type", "role", "data"};
  for (const std::size_t levels : {1, 250}) {
    for (const auto& data : {std::string("QQ=="), std::string(8'000, 'A')}) {
      const auto text = print_job(levels, data);
      EXPECT_EQ(read_as(text), Value({{"type", "print"}, {"role", "bar"}, {"data", data}}).dump()) << levels;
      const auto parsed = bridge::server::parse_job_members(text, job_members, "data");
      ASSERT_TRUE(parsed && parsed->taken) << levels << " " << data.size();
      EXPECT_EQ(text.substr(parsed->taken->offset, parsed->taken->length), data) << levels << " " << data.size();
    }
  }

  EXPECT_EQ(bridge::server::terminal_member(R"({"type":"terminal","z":0e9999999999,"terminal":{"t":-1e-9999999999}})")
                ->dump(),
            R"({"t":-0.0})");
  EXPECT_FALSE(bridge::server::terminal_member(R"({"type":"terminal","terminal":{"t":1e9999999999}})"));
  EXPECT_FALSE(bridge::server::terminal_member(R"({"type":"terminal","z":[0e9999999999,"terminal":{}})"));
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

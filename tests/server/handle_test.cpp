/*
 * Exercises the print bridge's job handling at three depths: read_job's parsing rules,
 * terminal_member's extraction of a terminal job's member, and whole handle runs. The Handle
 * fixture spawns each handle coroutine on its own strand of a two-thread runtime. Every run shares
 * one settings lock, one JobLog and one fiscal journal. FakePrinter listeners on local ports take
 * the printed bytes. Each test then checks three things: the JSON reply, the bytes a printer
 * received, and the records the log kept. A configure call must come before the jobs that depend
 * on its printers.
 */
#include "bridge/server/handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/common/base64.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/server/job.hpp"
#include "server_fixture.hpp"
#include "support/fake_printer.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::json::Value;
using bridge::server::Delays;
using bridge::server::JobLog;
using bridge::server::SharedConfig;
using server_test::network_printer;
using testing_support::FakePrinter;

// These are the waits handle makes between attempts at an unreachable printer. Three attempts use
// both of them, which is why the offline test expects at least the 4 s sum less some slack.
const Delays retry_delays = {1s, 3s};

class Handle : public ::testing::Test {
 protected:
  // Each message text is moved to the heap and kept in messages_ until the fixture ends. The text
  // handed to handle therefore stays alive and at one address after start returns, even when the
  // vector reallocates. Each call makes a fresh strand, so two started jobs can run on the
  // runtime's two threads at once. use_future turns the coroutine's result into a future. That
  // result is either the reply or LockBroken.
  std::future<std::expected<Value, bridge::LockBroken>> start(const std::string& text) {
    messages_.push_back(std::make_unique<std::string>(text));
    return boost::asio::co_spawn(
        boost::asio::make_strand(runtime_.executor()),
        bridge::server::handle(*messages_.back(), settings_, log_, retry_delays, fiscal_, runtime_.blocking()),
        boost::asio::use_future);
  }
  // Blocks until the reply arrives. A LockBroken outcome is recorded as a test failure carrying
  // its message, and an empty Value is returned so the caller's comparison fails instead of
  // throwing.
  Value run(const std::string& text) {
    auto reply = start(text).get();
    EXPECT_TRUE(reply) << reply.error().message;
    return reply.value_or(Value());
  }
  // Replaces the whole printer list under the settings lock. The ASSERT stops the test if with's
  // result tests false.
  void configure(std::vector<bridge::config::PrinterConfig> printers) {
    ASSERT_TRUE(settings_->with([&](auto& s) { s.printers = std::move(printers); }));
  }
  // Builds a print message whose data is `bytes` copies of `fill`, base64-encoded. For example,
  // print_job("bar", 3) reaches the printer as "xxx".
  static std::string print_job(std::string_view role, std::size_t bytes, char fill = 'x') {
    const std::vector<std::uint8_t> data(bytes, static_cast<std::uint8_t>(fill));
    return Value{{"type", "print"}, {"role", role}, {"data", bridge::base64::encode(data)}}.dump();
  }

  // Two threads let the concurrent-jobs test run both of its jobs at the same time.
  bridge::runtime::Runtime runtime_{2};
  // The lock is named "config". The broken-lock test expects exactly this name as the LockBroken
  // message.
  SharedConfig settings_ = bridge::make_shared_locked("config", server_test::paired());
  JobLog log_;
  std::shared_ptr<bridge::server::FiscalJournal> fiscal_ = std::make_shared<bridge::server::FiscalJournal>();
  std::vector<std::unique_ptr<std::string>> messages_;
};

// This is the reply shape every refused job gets, for example failure("bad_job") or
// failure("printer_offline").
Value failure(const char* code) { return {{"ok", false}, {"error", code}}; }

// Only whether a message is read is checked here. Whitespace around the object is allowed. A
// second value after the object, trailing text, a non-object, a leading byte-order mark and empty
// text are all refused. A number too large for a double is also refused. Duplicate keys are
// refused only among the members a job reads.
TEST(ReadJob, AcceptsAndRefusesMessages) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"type":"status"})", true},
      {R"({"type":"print","role":"bar","data":"QQ==","id":5,"extra":{"x":[1]}})", true},
      {R"({"type":"scale","scale":null,"fiscal":null})", true},
      {R"({"type":"whatever"})", true},  // read, then refused by type
      {R"(  {"type":"status"}  )", true},
      {R"({"role":"receipt"})", false},
      {R"({"type":null})", false},
      {R"({"type":5})", false},
      {R"({"type":"print","role":null})", false},
      {R"({"type":"print","data":7})", false},
      {R"({"type":"print","type":"status"})", false},
      {R"({"type":"print","data":"QQ==","data":"Qg=="})", false},
      {R"({"type":"status","role":"a","role":"a"})", false},  // one of the five, even unread
      {R"({"type":"status","fiscal":null,"fiscal":null})", false},
      // A key written twice where no job reads it is ignored with its member.
      {R"({"type":"status","id":1,"id":2})", true},
      {R"({"type":"status","meta":{"a":1,"a":2}})", true},
      {R"({"type":"print","role":"bar","data":"QQ==","id":5,"id":5,"x":[{"y":{"z":1,"z":2}}]})", true},
      {R"({"type":"status"} {})", false},
      {R"({"type":"status"}x)", false},
      {R"({"type":"status","total":1e400})", false},  // no double holds it
      {R"(["status"])", false},
      {"\xEF\xBB\xBF{\"type\":\"status\"}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::server::read_job(c.text).has_value(), c.ok) << c.text;

  // An explicit null scale or fiscal counts as present-but-null, not as a refusal. A missing role
  // reads as the empty string.
  auto job = bridge::server::read_job(R"({"type":"fiscal","fiscal":{"action":"status"},"scale":null})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->fiscal, (Value{{"action", "status"}}));
  EXPECT_FALSE(job->scale);
  EXPECT_EQ(job->role, "");

  // An exponent too long for the fast parser: the message is still read whole.
  auto odd = bridge::server::read_job(R"({"type":"print","data":"QQ==","x":0e99999999999999999999})");
  // The exponent is long but the mantissa is zero, so the value still fits a double. This is
  // unlike 1e400 above.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->data, "QQ==");
}

// Only a whole-text JSON object counts, and its type must be exactly the string "terminal". Key
// order does not matter. A terminal member that is missing or null both give Value(nullptr).
// Anything else gives nullopt: another type or case, a non-string type, unparseable text, or
// trailing text.
TEST(TerminalMember, OnlyObjectsOfTypeTerminal) {
  const std::vector<std::pair<const char*, std::optional<Value>>> cases = {
      {R"({"type":"terminal","terminal":{"action":"open","port":1}})", Value{{"action", "open"}, {"port", 1}}},
      {R"({"terminal":5,"type":"terminal","other":true})", Value(5)},
      {R"({"type":"terminal"})", Value(nullptr)},
      {R"({"type":"terminal","terminal":null})", Value(nullptr)},
      {R"({"type":"print","terminal":{"action":"open"}})", std::nullopt},
      {R"({"type":"Terminal","terminal":{}})", std::nullopt},
      {R"({"type":["terminal"],"terminal":{}})", std::nullopt},
      {R"({"terminal":{"action":"close"}})", std::nullopt},
      {R"(["terminal"])", std::nullopt},
      {R"("terminal")", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"({"type":"terminal","terminal":{}} trailing)", std::nullopt},
      {R"()", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(bridge::server::terminal_member(text), expected) << text;
}

TEST(TerminalMember, NestingBeyondTheJobReadersLimitIsNoTerminalJob) {
  // The message object itself is the first level.
  const auto nested = [](std::size_t levels) {
    // levels counts the outer object too, so nested(256) holds the object plus 255 arrays. The
    // checks below place the limit at exactly 256 levels.
    return R"({"type":"terminal","terminal":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(bridge::server::terminal_member(nested(256)), Value::parse(std::string(255, '[') + std::string(255, ']')));
  EXPECT_EQ(bridge::server::terminal_member(nested(257)), std::nullopt);
  EXPECT_EQ(bridge::server::terminal_member(nested(1'000'000)), std::nullopt);
  // Brackets inside strings, escaped quotation marks included, are text.
  const std::string brackets(1000, '[');
  // The string opens with an escaped quote and then holds 1000 '[' characters. If they were
  // counted as nesting, they would pass the 256-level limit and the member would be lost.
  EXPECT_EQ(bridge::server::terminal_member(R"({"type":"terminal","terminal":{"data":"\")" + brackets + R"("}})"),
            (Value{{"data", "\"" + brackets}}));
}

// The first configured printer is unreachable. The job still reaches the receipt printer, so a job
// without a role goes to the receipt role, not to the first printer. The log keeps the role as
// sent (empty) and the printer's display name. half_closed shows the connection was shut for
// writing after the bytes.
TEST_F(Handle, OneBytePrintWithoutRoleGoesToTheReceiptPrinter) {
  FakePrinter printer;
  configure({network_printer("kitchen", "Kitchen", testing_support::closed_port()),
             network_printer("receipt", "Counter", printer.port())});
  const auto before = bridge::server::unix_now();
  EXPECT_EQ(run(R"({"type":"print","data":"QQ=="})"), (Value{{"ok", true}, {"attempts", 1}}));

  const auto got = printer.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, "A");
  EXPECT_TRUE(got[0].half_closed);

  const auto records = log_.recent().value();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].role, "");
  EXPECT_EQ(records[0].printer, "Counter");
  EXPECT_EQ(records[0].bytes, 1u);
  EXPECT_TRUE(records[0].ok);
  EXPECT_EQ(records[0].attempts, 1u);
  EXPECT_EQ(records[0].error, std::nullopt);
  EXPECT_GE(records[0].at, before);
  EXPECT_LE(records[0].at, bridge::server::unix_now());
}

// A role of any length prints; the log keeps its first 64 characters, never half of
// one.
TEST_F(Handle, TheLogKeepsTheStartOfARole) {
  FakePrinter printer;
  configure({network_printer("receipt", "Counter", printer.port())});
  // Each emoji counts as one character, so r63 plus one emoji is exactly 64 characters. Each "ż"
  // is two UTF-8 bytes, so 64 of them are the first 128 bytes of z70. The 3 MiB role shows that
  // role length is not limited.
  const std::string r63(63, 'r');
  std::string z70;
  for (int i = 0; i < 70; ++i) z70 += "ż";
  const struct {
    std::string role, logged;
  } cases[] = {
      {std::string(64, 'r'), std::string(64, 'r')},
      {std::string(65, 'r'), std::string(64, 'r')},
      {std::string(3 << 20, 'r'), std::string(64, 'r')},
      {r63 + "😀😀", r63 + "😀"},
      {z70, z70.substr(0, 64 * 2)},
      {"bar", "bar"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(print_job(c.role, 1)), (Value{{"ok", true}, {"attempts", 1}}));
  const auto records = log_.recent().value();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // recent() lists the newest record first, so case i is at the mirrored index.
    EXPECT_EQ(records[std::size(cases) - 1 - i].role, cases[i].logged) << i;
  }
}

// A key written twice counts only where the job reads it: as one of the five
// members of the message, or as what a scale job reads of its `scale` member.
TEST_F(Handle, KeysWrittenTwiceCountOnlyWhereTheJobReadsThem) {
  FakePrinter printer;
  configure({network_printer("receipt", "Counter", printer.port())});
  // A simulator scale lets the scale info job succeed. Its reply and the status reply are taken
  // once, for comparison below.
  ASSERT_TRUE(settings_->with([](auto& s) {
    bridge::scale::ScaleConfig deli;
    deli.name = "Deli";
    deli.link.value = bridge::scale::ScaleLink::Simulator{};
    s.scale = std::move(deli);
  }));
  const Value status = run(R"({"type":"status"})");
  const Value info = run(R"({"type":"scale","scale":{"action":"info"}})");
  ASSERT_EQ(status.at("ok"), true);
  ASSERT_EQ(info.at("ok"), true);
  // Duplicates in members no job reads (id, meta, x and anything nested in them) are ignored. A
  // duplicate type, role or data, or a duplicate action inside a scale job's scale, gives bad_job
  // even when both values are equal.
  const Value printed = {{"ok", true}, {"attempts", 1}};
  const struct {
    const char* job;
    Value reply;
  } cases[] = {
      {R"({"type":"status","id":1,"id":2})", status},
      {R"({"type":"status","meta":{"a":1,"a":2}})", status},
      {R"({"type":"status","meta":[{"a":{"b":1,"b":2}}],"x":[],"x":{}})", status},
      {R"({"type":"print","role":"receipt","data":"QQ==","id":1,"id":2})", printed},
      // A print job reads neither of these.
      {R"({"type":"print","data":"QQ==","fiscal":{"a":1,"a":2},"scale":{"action":"a","action":"b"}})", printed},
      {R"({"type":"scale","scale":{"action":"info","x":1,"x":{"y":2}}})", info},
      {R"({"type":"status","type":"status"})", failure("bad_job")},
      {R"({"type":"print","role":"receipt","role":"bar","data":"QQ=="})", failure("bad_job")},
      {R"({"type":"print","data":"QQ==","data":"QQ=="})", failure("bad_job")},
      {R"({"type":"scale","scale":{"action":"info","action":"tare"}})", failure("bad_job")},
      {R"({"type":"scale","scale":{"action":"info","action":"info"}})", failure("bad_job")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.job), c.reply) << c.job;
  // Only the two print cases reach the printer and the log. Refused jobs are logged nowhere.
  EXPECT_EQ(printer.wait_for(2).size(), 2u);
  EXPECT_EQ(log_.recent().value().size(), 2u);
}

// Every case must be refused with bad_job before any connection is made: the printer accepts
// nothing and the log stays empty. Types are matched case-sensitively. Data one byte over
// max_print_bytes is refused.
TEST_F(Handle, BadPrintDataIsRefusedBeforeAnyPrinter) {
  FakePrinter printer;
  configure({network_printer("receipt", "Counter", printer.port())});
  const std::string cases[] = {
      R"({"type":"print","role":"receipt","data":"QQ"})",       // padding left off
      R"({"type":"print","role":"receipt","data":""})",         // no bytes
      R"({"type":"print","role":"receipt"})",                   // no data
      R"({"type":"print","role":"receipt","data":"QR=="})",     // unused bits set
      R"({"type":"print","role":"receipt","data":"QQ==\n"})",   // trailing line feed
      R"({"type":"print","role":"receipt","data":"Q Q=="})",
      print_job("receipt", bridge::server::max_print_bytes + 1),
      R"({"type":"PRINT","data":"QQ=="})",
      R"({"type":"Status"})",
      "not JSON",
  };
  for (const auto& text : cases) EXPECT_EQ(run(text), failure("bad_job")) << text.substr(0, 80);
  EXPECT_TRUE(log_.recent().value().empty());
  EXPECT_EQ(printer.accepted(), 0u);
}

// JSON escapes are resolved before base64 decoding, so all four spellings deliver the same three
// bytes. Only the top-level data member is printed.
TEST_F(Handle, PrintDataIsDecodedWhateverWayTheJsonStringIsWritten) {
  FakePrinter printer;
  configure({network_printer("receipt", "Counter", printer.port())});
  const std::string cases[] = {
      R"({"type":"print","data":"//8A"})",                   // plain
      R"({"type":"print","data":"\/\/8A"})",                 // "/" escaped, as some encoders write it
      R"({"type":"print","data":"\u002F/8A","role":"receipt"})",
      R"({"data":"//8A","type":"print","x":{"data":"QQ=="}})",  // a nested "data" is someone else's
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(run(cases[i]), (Value{{"ok", true}, {"attempts", 1}})) << cases[i];
  }
  const auto got = printer.wait_for(std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (const auto& r : got) EXPECT_EQ(r.bytes, std::string("\xFF\xFF\x00", 3));
}

// Pairs with the max_print_bytes + 1 case above: the largest allowed job arrives whole, and the
// log counts its bytes.
TEST_F(Handle, LargestPrintJobIsSentWhole) {
  FakePrinter printer;
  configure({network_printer("receipt", "Counter", printer.port())});
  EXPECT_EQ(run(print_job("receipt", bridge::server::max_print_bytes, 'z')), (Value{{"ok", true}, {"attempts", 1}}));
  const auto got = printer.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, std::string(bridge::server::max_print_bytes, 'z'));
  EXPECT_EQ(log_.recent().value().at(0).bytes, bridge::server::max_print_bytes);
}

// With no printer for "bar", the job falls back to the receipt printer. The log keeps the role as
// asked for and names the printer actually used.
TEST_F(Handle, RoleWithoutPrinterFallsBackToReceiptAndIsLoggedAsAsked) {
  FakePrinter receipt;
  configure({network_printer("receipt", "Counter", receipt.port())});
  EXPECT_EQ(run(print_job("bar", 3)), (Value{{"ok", true}, {"attempts", 1}}));
  EXPECT_EQ(receipt.wait_for(1).at(0).bytes, "xxx");
  EXPECT_EQ(log_.recent().value().at(0).role, "bar");
  EXPECT_EQ(log_.recent().value().at(0).printer, "Counter");
}

// With neither a matching role nor a receipt printer, the reply is no_printer and nothing is
// logged. An offline printer, by contrast, is logged.
TEST_F(Handle, NoPrinterForTheRoleIsNotLogged) {
  configure({network_printer("kitchen", "Kitchen", testing_support::closed_port())});
  EXPECT_EQ(run(print_job("bar", 3)), failure("no_printer"));
  EXPECT_TRUE(log_.recent().value().empty());
}

// The printer port is closed, so all three attempts fail. The job is logged once, with attempts 3
// and the error code, and the 20 s bound only guards against a hang.
TEST_F(Handle, UnreachablePrinterIsTriedThreeTimesThenLogged) {
  configure({network_printer("receipt", "Counter", testing_support::closed_port())});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(print_job("receipt", 5)), failure("printer_offline"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3900ms);  // waits of 1 s and 3 s
  EXPECT_LT(took, 20s);

  const auto records = log_.recent().value();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].ok);
  EXPECT_EQ(records[0].attempts, 3u);
  EXPECT_EQ(records[0].error, "printer_offline");
  EXPECT_EQ(records[0].bytes, 5u);
}

TEST_F(Handle, TwoJobsToOnePrinterRunAtTheSameTime) {
  // The printer reads neither job until both have connected; a job of more than its
  // smallest window cannot be delivered before that. One after the other, the first
  // would time out and need a second attempt.
  using Conduct = FakePrinter::Conduct;
  // Both accepted connections are held until two have been accepted, and each uses the smallest
  // receive window.
  const Conduct held{.hold_until_accepted = 2};
  FakePrinter printer({held, held}, FakePrinter::Window::smallest);
  configure({network_printer("receipt", "Counter", printer.port())});
  // 64 KiB is more than the smallest window can hold, so each job blocks until the printer reads.
  constexpr std::size_t size = 64 << 10;
  auto first = start(print_job("receipt", size, 'a'));
  auto second = start(print_job("receipt", size, 'b'));
  EXPECT_EQ(first.get().value(), (Value{{"ok", true}, {"attempts", 1}}));
  EXPECT_EQ(second.get().value(), (Value{{"ok", true}, {"attempts", 1}}));
  const auto got = printer.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& copy : got) {
    EXPECT_TRUE(copy.bytes == std::string(size, 'a') || copy.bytes == std::string(size, 'b'));
  }
  // Each copy arrived whole and the two differ, so the jobs neither mixed their bytes nor sent one
  // job twice.
  EXPECT_NE(got[0].bytes, got[1].bytes);
  EXPECT_EQ(printer.accepted(), 2u);
  EXPECT_EQ(log_.recent().value().size(), 2u);
}

// With nothing configured, each section is null or empty. After the setup, printers appear in
// configured order with name and role, fiscal shows its name and protocol, and scale shows only
// its name. Status jobs are not logged.
TEST_F(Handle, StatusReportsWhatIsSetUp) {
  EXPECT_EQ(bridge::json::dump_compact(run(R"({"type":"status"})")),
            R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");

  ASSERT_TRUE(settings_->with([](auto& s) {
    s.printers = {network_printer("receipt", "Counter", 9100), server_test::path_printer("bar", "Bar", "/dev/null")};
    s.fiscal = bridge::fiscal::FiscalConfig{"posnet", "Till FP", {bridge::fiscal::FiscalLink::Network{"127.0.0.1", 6666}}};
    bridge::scale::ScaleConfig deli;
    deli.name = "Deli";
    deli.link.value = bridge::scale::ScaleLink::Simulator{};
    s.scale = std::move(deli);
  }));
  EXPECT_EQ(bridge::json::dump_compact(run(R"({"type":"status"})")),
            R"({"fiscal":{"name":"Till FP","protocol":"posnet"},"ok":true,)"
            R"("printers":[{"name":"Counter","role":"receipt"},{"name":"Bar","role":"bar"}],"scale":{"name":"Deli"}})");
  EXPECT_TRUE(log_.recent().value().empty());
}

TEST_F(Handle, BrokenSettingsLockStopsTheJobWithoutReply) {
  // A throw inside with breaks the settings lock. After that, a job that needs the settings ends
  // with LockBroken instead of a reply.
  EXPECT_THROW(settings_->with([](auto&) -> int { throw std::runtime_error("crash"); }), std::runtime_error);
  auto reply = start(R"({"type":"status"})").get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "config");
  // An unreadable message is answered before the settings are looked at.
  EXPECT_EQ(run("nonsense"), failure("bad_job"));
}

}  // namespace

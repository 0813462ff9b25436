// The Posnet exchange: tokens, matching replies, busy repeats, printer errors, and
// the limit on one exchange.

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "posnet_proto/framed.hpp"
#include "fixture.hpp"

namespace posnet_test {
namespace {

using posnet_proto::Bytes;
using posnet_proto::Reply;

// Wraps a body into a full Posnet frame, as a printer would send it.
Bytes frame(std::string_view body) { return posnet_frames::framed(body); }

// Answers receives with the queued frames, then with `forever` (as a printer that
// keeps talking) or "no reply".
class ReplayLink final : public link::Link {
 public:
  // State shared by the test and the link: the driver owns the link, so the test sets replies and
  // reads sent frames through this.
  struct Script {
    std::vector<Bytes> sent;
    std::deque<Bytes> replies;
    std::optional<Bytes> forever;
    // Counts receive calls, whether answered or timed out.
    int receives = 0;
  };
  explicit ReplayLink(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  // Every send succeeds and is kept byte for byte, so tests can see what the driver wrote and how
  // often.
  link::IoResult<void> send(std::span<const std::uint8_t> bytes) override {
    s_->sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  // Queued replies come first, then the endless reply after a 2 ms pause. With neither, the call
  // sleeps the whole limit before timing out, so driver deadlines are spent in real time.
  link::IoResult<link::Bytes> receive_framed(std::chrono::milliseconds limit, const link::Framing&) override {
    ++s_->receives;
    if (!s_->replies.empty()) {
      auto out = s_->replies.front();
      s_->replies.pop_front();
      return out;
    }
    if (s_->forever) {
      std::this_thread::sleep_for(2ms);
      return *s_->forever;
    }
    std::this_thread::sleep_for(limit);
    return std::unexpected(link::IoError{link::ErrorKind::TimedOut, "no reply"});
  }

 private:
  std::shared_ptr<Script> s_;
};

// Returns a driver over a ReplayLink with start token `start` and the given limits, plus the
// script that steers it.
std::pair<std::unique_ptr<posnet::Posnet>, std::shared_ptr<ReplayLink::Script>> replay(std::uint16_t start,
                                                                                       Limits l = kFast) {
  auto script = std::make_shared<ReplayLink::Script>();
  return {std::make_unique<posnet::Posnet>(std::make_unique<ReplayLink>(script), l, start, false), script};
}

TEST(PosnetTokens, WrapAfter9999AndSkipSprn) {
  Printer p{Transport::Tcp};
  // Starting from 9998, the first token sent is 9999 and the next wraps to 0; !sprn goes without a
  // token and uses none up.
  auto d = p.driver(9998);
  ASSERT_TRUE(d->identify().has_value());
  ASSERT_TRUE(d->mechanism().has_value());
  ASSERT_TRUE(d->receipt_counter().has_value());
  p.with([](PosnetPrinter& dev) {
    std::vector<std::optional<std::uint16_t>> tokens;
    for (const auto& r : dev.received) tokens.push_back(r.token);
    EXPECT_EQ(tokens, (std::vector<std::optional<std::uint16_t>>{9999, 0, 1, std::nullopt, 2}));
    // Written as four digits.
    const std::string sid(dev.frames[1].begin(), dev.frames[1].end());
    EXPECT_NE(sid.find("\t@0000\t"), std::string::npos);
  });
}

TEST(PosnetMatching, ForeignFramesAreDroppedAndTheRightReplyTaken) {
  Printer p{Transport::Pty};
  p.with([](PosnetPrinter& d) {
    // Each fault is set up to come before the one real reply to its command: a bad crc, a foreign
    // token or an unrelated frame.
    d.inject({.fault = Fault::BadCrcFirst, .command = "sid"});
    d.inject({.fault = Fault::ForeignTokenFirst, .command = "scomm"});
    d.inject({.fault = Fault::UnrelatedFirst, .command = "vatget"});
    d.inject({.fault = Fault::UnrelatedFirst, .command = "!sprn"});
  });
  auto d = p.driver(40);
  const auto id = d->identify();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, (Identity{"POSNET THERMAL HD ONLINE", "3.01", "ABC12345678",
                           {"23,00", "8,00", "5,00", "0,00", "=", "?", "?"}, true}));
  EXPECT_EQ(d->status(), (DeviceStatus{}));
  // A second identify is answered from memory.
  EXPECT_TRUE(d->identify().has_value());
  // Despite the faults each command went out once: bad frames are dropped without a resend.
  p.with([](PosnetPrinter& dev) { EXPECT_EQ(dev.commands(), (std::vector<std::string>{"sid", "scomm", "vatget", "!sprn", "scomm"})); });
}

TEST(PosnetMatching, WithoutTokenTheCommandDecides) {
  auto [d, s] = replay(1);
  // The stray scnt reply is skipped and the sprn reply is taken.
  s->replies = {frame("scnt\tpr9\t"), frame("sprn\tpr3\t@0042\t")};
  EXPECT_EQ(d->mechanism(), 3u);  // matched by name; a token in the reply decides nothing here
  // The scnt reply carrying @0001 is not taken as this request's reply; the untokened ERR that
  // follows is, and becomes a ProtocolError.
  s->replies = {frame("scnt\tbn5\t@0001\t"), frame("ERR\ter7\t")};
  EXPECT_EQ(d->receipt_counter(), std::unexpected(Failure(FailureKind::ProtocolError, "frame error 7")));
}

TEST(PosnetBusy, RepeatsTheSameBytesUntilTheWindowCloses) {
  struct Case {
    const char* what;
    std::uint32_t error;
    bool long_command;
  };
  // Error 11 means busy for a short command and 14 for a long one; 100000 repeats outlast the busy
  // window.
  for (const Case c : {Case{"11 on a short command", 11, false}, Case{"14 on a long command", 14, true}}) {
    SCOPED_TRACE(c.what);
    Printer p{Transport::Tcp};
    const std::string command = c.long_command ? "prncancel" : "scnt";
    p.with([&](PosnetPrinter& d) { d.inject({.fault = Fault::Busy, .command = command, .times = 100000, .error = c.error}); });
    auto d = p.driver(7);
    const auto r = c.long_command ? d->cancel().error() : d->receipt_counter().error();
    EXPECT_EQ(r, Failure(FailureKind::PrinterBusy, "frame error " + std::to_string(c.error)));
    p.with([](PosnetPrinter& dev) {
      ASSERT_GT(dev.frames.size(), 3u);
      // Every repeat is the same frame, token included, not a new request.
      for (const auto& f : dev.frames) EXPECT_EQ(f, dev.frames[0]);
    });
  }
}

TEST(PosnetBusy, APrinterBusyForAWhileIsWaitedFor) {
  Printer p{Transport::Pty};
  p.with([](PosnetPrinter& d) {
    // The printer is busy only for the next 100 ms; the driver keeps repeating until the count 120
    // arrives.
    d.inject({.fault = Fault::Busy, .command = "scnt", .until = PosnetPrinter::Clock::now() + 100ms});
  });
  EXPECT_EQ(p.driver(3)->receipt_counter(), 120u);
  p.with([](PosnetPrinter& d) {
    ASSERT_GT(d.frames.size(), 1u);
    for (const auto& f : d.frames) EXPECT_EQ(f, d.frames[0]);
  });
}

TEST(PosnetCheck, ErrorsOfRepliesAndFrames) {
  struct Case {
    Reply reply;
    Failure failure;
  };
  // ERR frames give a ProtocolError, with their number if they have one; a printer error on a
  // command reply is classified, and 383 carries no detail.
  const Case cases[] = {
      {{"ERR", {}, 7u, std::nullopt}, Failure(FailureKind::ProtocolError, "frame error 7")},
      {{"ERR", {}, std::nullopt, std::nullopt}, Failure(FailureKind::ProtocolError, "frame error")},
      {{"trline", {}, 2041u, 3}, Failure(FailureKind::TotalsMismatch, "printer error 2041")},
      {{"trinit", {}, 383u, 3}, Failure(FailureKind::DailyReportRequired)},
  };
  for (const auto& c : cases) EXPECT_EQ(posnet::Posnet::check(c.reply), std::unexpected(c.failure)) << c.reply.command;
  const Reply fine{"scnt", {{"bn", {'1'}}}, std::nullopt, 4};
  // A reply without an error number is passed through unchanged.
  EXPECT_EQ(posnet::Posnet::check(fine), fine);
}

TEST(PosnetClassify, ErrorNumbers) {
  using K = FailureKind;
  struct Case {
    std::uint32_t error;
    Failure failure;
  };
  // Busy and plain printer errors carry the bare number as detail, while VAT and totals mismatches
  // prefix it with "printer error"; 0 is a plain PrinterError.
  std::vector<Case> cases = {{383, Failure(K::DailyReportRequired)}, {2010, Failure(K::DailyReportRequired)},
                             {2038, Failure(K::PrinterBusy, "2038")}, {2062, Failure(K::PrinterBusy, "2062")},
                             {2803, Failure(K::PrinterError, "2803")}, {0, Failure(K::PrinterError, "0")},
                             {2005, Failure(K::PrinterError, "2005")}, {2810, Failure(K::PrinterError, "2810")}};
  for (std::uint32_t n : {703, 2000, 2004, 2102, 2103, 2105, 2701}) {
    cases.push_back({n, Failure(K::VatMismatch, "printer error " + std::to_string(n))});
  }
  for (std::uint32_t n : {2006, 2007, 2008, 2009, 2041, 2054, 2801, 2802, 2804, 2805, 2806, 2807, 2808, 2809}) {
    cases.push_back({n, Failure(K::TotalsMismatch, "printer error " + std::to_string(n))});
  }
  for (const auto& c : cases) EXPECT_EQ(posnet::classify(c.error), c.failure) << c.error;
}

TEST(PosnetExchange, AnEncodingRefusalSendsNothing) {
  auto [d, s] = replay(1);
  // tr-end has a byte the encoder refuses, and an empty field value is refused too; either way the
  // failure comes before any send.
  const auto r = d->exchange("tr-end", {}, 1, 10ms);
  EXPECT_EQ(r, std::unexpected(Failure(FailureKind::ProtocolError, "IllegalByte")));
  const auto empty = d->run("trend", {{"to", {}}}, 10ms);
  EXPECT_EQ(empty, std::unexpected(Failure(FailureKind::ProtocolError, "EmptyField")));
  EXPECT_TRUE(s->sent.empty());
}

TEST(PosnetExchange, APrinterThatNeverStopsTalkingDoesNotHoldTheJobForEver) {
  const Limits l{.reply = 40ms, .long_reply = 80ms, .busy_pause = 1ms, .busy_window = 60ms};
  for (const char* noise : {"scnt\tbn1\t@0999\t", "sdev\tnmx\t", "garbage"}) {
    auto [d, s] = replay(1, l);
    // The endless reply is a foreign tokened reply, an unrelated frame or bytes that are not a
    // valid frame; each run must end as PrinterOffline after one send.
    s->forever = std::string_view(noise) == "garbage" ? Bytes{0x02, 'x', 0x03} : frame(noise);
    EXPECT_EQ(d->receipt_counter(), std::unexpected(Failure(FailureKind::PrinterOffline, "no reply"))) << noise;
    EXPECT_EQ(s->sent.size(), 1u);
  }
  // Busy answers and foreign frames together: still bounded.
  auto [d, s] = replay(1, l);
  // A hundred busy replies and then foreign frames forever: repeats and drops together still end
  // in failure.
  for (int i = 0; i < 100; ++i) s->replies.push_back(frame("ERR\ter11\t"));
  s->forever = frame("scnt\tbn1\t@0999\t");
  EXPECT_FALSE(d->receipt_counter().has_value());
}

}  // namespace
}  // namespace posnet_test

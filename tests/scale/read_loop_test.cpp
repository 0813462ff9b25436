// The time the read loop gives each wait, seen from a scripted link: what remains of
// the action is rounded up to whole milliseconds, and a CAS frame gets the whole time
// the poll began with.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "bridge/scale/device.hpp"
#include "fixture.hpp"

namespace {

using namespace scale_test;
using bridge::fiscal::link::Bytes;
using bridge::fiscal::link::ErrorKind;
using bridge::fiscal::link::Framing;
using bridge::fiscal::link::IoError;
using bridge::fiscal::link::IoResult;
using Clock = std::chrono::steady_clock;

// Answers each wait with the next scripted step; records the limit and when it came.
class ScriptedLink final : public bridge::fiscal::link::Link {
 public:
  struct Wait {
    std::chrono::milliseconds limit;
    Framing::Kind framing;
    Clock::time_point at;
  };
  std::deque<std::function<IoResult<Bytes>()>> steps;
  std::vector<Wait> waits;

  IoResult<void> send(std::span<const std::uint8_t>) override { return {}; }
  IoResult<Bytes> receive_framed(std::chrono::milliseconds limit, const Framing& framing) override {
    waits.push_back({limit, framing.kind, Clock::now()});
    if (steps.empty()) return std::unexpected(IoError{ErrorKind::TimedOut, "no reply"});
    auto step = std::move(steps.front());
    steps.pop_front();
    return step();
  }
};

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ReadLoop, TheLastFractionOfAMillisecondStillReadsWhatIsThere) {
  ScaleConfig cfg;
  cfg.protocol = Protocol::Continuous;
  constexpr auto limit = 20ms;
  // The first line is unreadable and comes less than a millisecond before the
  // deadline; the second is already there. The read takes its deadline before its
  // first wait, so the deadline is at most `limit` after that wait began: waking
  // 0.95 ms before that leaves the second poll less than a millisecond, however late
  // the read started. Waking may overshoot the deadline itself, so tries are repeated.
  constexpr auto early = std::chrono::microseconds(950);
  for (int attempt = 0; attempt < 200; ++attempt) {
    ScriptedLink link;
    link.steps.push_back([&] {
      std::this_thread::sleep_until(link.waits.front().at + limit - early);
      return bytes("no weight here");
    });
    link.steps.push_back([] { return bytes("ST,GS,+0001.234kg"); });
    const auto start = Clock::now();
    const auto got = bridge::scale::read(link, cfg, true, limit, kFast);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    ASSERT_TRUE(got.has_value());
    if (link.waits.size() < 2) {
      // No time was left for a second poll. The deadline is no earlier than `start +
      // limit`, so a read that ended sooner gave up with time left.
      ASSERT_GE(took.count(), std::chrono::microseconds(limit).count()) << "ended with time left and no second poll";
      continue;
    }
    EXPECT_EQ(link.waits[1].limit, 1ms);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->weight, 1234);
    return;
  }
  ADD_FAILURE() << "no poll began in the last millisecond";
}

TEST(ReadLoop, ACasFrameGetsTheTimeThePollBeganWith) {
  ScaleConfig cfg;
  cfg.protocol = Protocol::Cas;
  ScriptedLink link;
  link.steps.push_back([] {
    std::this_thread::sleep_for(50ms);
    return Bytes{0x06};
  });
  link.steps.push_back([] { return bytes("\x02S 01.234kg\r\n"); });
  const auto start = Clock::now();
  const auto got = bridge::scale::read(link, cfg, true, 1000ms, kFast);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->weight, 1234);
  ASSERT_EQ(link.waits.size(), 2u);
  EXPECT_EQ(link.waits[0].framing, Framing::Kind::Terminator);
  EXPECT_EQ(link.waits[0].limit, kFast.cas_ack_max);
  EXPECT_EQ(link.waits[1].framing, Framing::Kind::Fixed);
  // What was left when the poll began, not what the ACK wait left: the read's
  // deadline is no earlier than a second after `start`.
  EXPECT_GE(link.waits[1].limit, start + 1000ms - link.waits[0].at);
}

}  // namespace

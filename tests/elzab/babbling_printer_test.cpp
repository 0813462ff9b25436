// A printer that never stops sending frames meant for other requests must not hold the
// fiscal journal for ever: one exchange has an overall limit.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "bridge/fiscal/stx/frame.hpp"
#include "fixture.hpp"
#include "peers/loopback.hpp"

namespace elzab_test {
namespace {

// Nothing here waits for an answer that does come, so the limits can be far shorter
// than kFast.
constexpr Limits kQuick{.reply = 400ms, .long_reply = 600ms, .busy_pause = 5ms, .busy_window = 150ms};

TEST(ElzabExchange, StrayFramesWithoutEndEndTheExchange) {
  peers::Listener listener;
  std::atomic<bool> stop = false;
  std::thread babbler([&] {
    const auto peer = listener.accept();
    const auto stray = *stx::encode_frame(999, stx::to_bytes("0"));
    while (!stop) {
      if (::send(peer.get(), stray.data(), stray.size(), MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto link = link::tcp("127.0.0.1", listener.port(), 1s);
  ASSERT_TRUE(link.has_value());
  elzab::Elzab driver(std::move(*link), kQuick, false);
  auto done = std::async(std::launch::async, [&] { return driver.open_drawer(); });
  const bool ended = done.wait_for(10s) == std::future_status::ready;
  stop = true;
  babbler.join();
  ASSERT_TRUE(ended) << "the exchange kept reading stray frames";
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FailureKind::PrinterOffline);
}

// A link that always has a frame for another request waiting: no read of it ever
// runs out of time, so only the exchange's own limit can end the wait.
class EndlessLink final : public link::Link {
 public:
  std::atomic<bool> stop = false;  // then it falls silent
  std::atomic<int> receives = 0;

  link::IoResult<void> send(std::span<const std::uint8_t>) override { return {}; }
  link::IoResult<link::Bytes> receive_framed(std::chrono::milliseconds, const link::Framing&) override {
    if (stop) return std::unexpected(link::IoError{link::ErrorKind::TimedOut, "no reply"});
    ++receives;
    return *stx::encode_frame(999, stx::to_bytes("0"));
  }
};

TEST(ElzabExchange, AFrameAlwaysWaitingEndsTheExchangeAtItsLimit) {
  auto owned = std::make_unique<EndlessLink>();
  EndlessLink& link = *owned;
  elzab::Elzab driver(std::move(owned), kQuick, false);
  auto done = std::async(std::launch::async, [&] { return driver.open_drawer(); });
  // Only a guard against a test that never ends: the exchange's own limit is far shorter.
  const bool ended = done.wait_for(20s) == std::future_status::ready;
  link.stop = true;
  const auto r = done.get();
  EXPECT_TRUE(ended) << "the exchange kept reading frames for other requests";
  EXPECT_EQ(r, std::unexpected(Failure(FailureKind::PrinterOffline, "no reply")));
  EXPECT_GT(link.receives, 1);
}

// Frames back to back leave no read of the link to time out: the exchange itself has
// to end at its limit (the busy window and one time limit), as the Posnet one does.
TEST(ElzabExchange, FramesBackToBackEndTheExchangeAtItsLimit) {
  Printer p;
  p.with([](emulators::ElzabEmulator& d) { d.faults.push_back(Fault{.command = "LDO", .action = Action::Babble}); });
  auto driver = std::make_unique<elzab::Elzab>(p.link(), kQuick, false);
  auto done = std::async(std::launch::async, [&] { return driver->open_drawer(); });
  // Only a guard against a test that never ends: the exchange's own limit is far shorter.
  const bool ended = done.wait_for(20s) == std::future_status::ready;
  p.device.stop_babbling = true;
  const auto r = done.get();
  driver.reset();  // the babble ends with the link
  EXPECT_TRUE(ended) << "the exchange kept reading frames for other requests";
  EXPECT_EQ(r, std::unexpected(Failure(FailureKind::PrinterOffline, "no reply")));
  EXPECT_GT(p.with([](emulators::ElzabEmulator& d) { return d.babbled; }), 0);
}

}  // namespace
}  // namespace elzab_test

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
  elzab::Elzab driver(std::move(*link), false, kFast);
  auto done = std::async(std::launch::async, [&] { return driver.open_drawer(); });
  const bool ended = done.wait_for(10s) == std::future_status::ready;
  stop = true;
  babbler.join();
  ASSERT_TRUE(ended) << "the exchange kept reading stray frames";
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FailureKind::PrinterOffline);
}

}  // namespace
}  // namespace elzab_test

// Pages under a flood of unfinished request heads from a local process that needs no
// pairing code: thousands of connections that each send the start of a head, made
// again as soon as the server closes one. The server closes the heads that linger to
// make room, and a page that sends its whole head at once still gets through, soon.
// The server runs its connections on one thread, so that it is the one short of time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "server_fixture.hpp"
#include "support/head_flood.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Flood, PagesGetThroughUnfinishedHeadsThatComeBackAtOnce) {
  constexpr std::size_t flood_size = 2000;
  if (!testing_support::open_files_at_least(2 * flood_size + 256)) {
    GTEST_SKIP() << "the open-file limit is below " << 2 * flood_size;
  }
  // Room for some 200 heads of 50 bytes: most of the flood waits for room.
  server_test::RunningServer server(server_test::paired(), std::make_shared<bridge::server::FiscalJournal>(),
                                    server_test::ConnectionThreads::one, {.request_heads = 4 << 20});
  const std::string target = "/?token=ABCD2345";

  // How long a page waits here without the flood: the bound below is taken from it.
  std::chrono::milliseconds baseline{};
  for (const auto& visit : testing_support::visit_pages(server.port, target, 5, 20ms, 10s)) {
    ASSERT_TRUE(visit.upgraded) << visit.failure;
    baseline = std::max(baseline, visit.waited);
  }

  std::string unfinished = testing_support::upgrade_request(server.port, "/?token=WRONG", std::nullopt);
  unfinished.resize(50);
  std::vector<testing_support::PageVisit> visits;
  std::uint64_t closed = 0;
  {
    testing_support::HeadFlood flood(server.port, flood_size, unfinished);
    // Under way: the server has closed heads to make room.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (flood.closed() < flood_size && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    visits = testing_support::visit_pages(server.port, target, 20, 100ms, 10s);
    closed = flood.closed();
  }
  EXPECT_GE(closed, flood_size);

  const auto bound = std::max<std::chrono::milliseconds>(2s, 20 * baseline);
  for (std::size_t i = 0; i < visits.size(); ++i) {
    EXPECT_TRUE(visits[i].upgraded) << "page " << i << ": " << visits[i].failure;
    EXPECT_LT(visits[i].waited, bound) << "page " << i << ", without the flood at most " << baseline.count() << " ms";
  }
}

}  // namespace

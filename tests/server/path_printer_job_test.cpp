// Print jobs to a path printer whose device has stopped reading, through the real job
// server: while more of them wait than there are blocking workers, fiscal jobs and
// other printers are still served.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scripted_fiscal.hpp"
#include "server_fixture.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Fifo;
using testing_support::WsClient;

// More than the 512 blocking workers of the run time.
constexpr std::size_t stuck_jobs = 520;

// Descriptors open on `path` in this process (the server runs in it).
std::size_t open_on(const std::filesystem::path& path) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == path) ++count;
  }
  return count;
}

WsClient page(std::uint16_t port, std::chrono::milliseconds timeout = 30s) {
  auto client = WsClient::connect(port, {.target = "/?token=ABCD2345", .timeout = timeout});
  if (!client) throw std::runtime_error("connect: " + client.error());
  return std::move(*client);
}

TEST(PathPrinterJobs, DeviceThatStopsReadingHoldsUpNoOtherJob) {
  // Per waiting job: the page's socket and its client's event descriptors, the
  // server's socket and the device.
  if (!testing_support::open_files_at_least(8 * stuck_jobs + 256)) GTEST_SKIP() << "too few open files allowed";

  testing_support::TempDir dir;
  Fifo device(dir.path() / "lp0");
  ASSERT_TRUE(device.ok() && device.open_reader() && device.fill());
  const auto counter_file = dir.path() / "counter";

  server_test::ScriptedFiscal fiscal;
  auto config = server_test::paired();
  config.printers = {server_test::path_printer("kitchen", "Kitchen", device.path().string()),
                     server_test::path_printer("receipt", "Counter", counter_file.string())};
  config.fiscal = bridge::fiscal::FiscalConfig{"posnet", "Till FP",
                                               {bridge::fiscal::FiscalLink::Network{"127.0.0.1", 6666}}};
  server_test::RunningServer server(std::move(config), fiscal.journal);

  std::vector<WsClient> stuck;
  for (std::size_t i = 0; i < stuck_jobs; ++i) stuck.push_back(page(server.port));
  // The other page connects first too, so that nothing but the jobs differs.
  auto fiscal_page = page(server.port, 20s);
  auto counter_page = page(server.port, 20s);

  for (auto& client : stuck) ASSERT_TRUE(client.send_text(R"({"type":"print","role":"kitchen","data":"dGlja2V0"})"));
  // The server has read every job, so that all of them wait, more than there are
  // workers: any job waiting in a worker has taken them all. One job at a time holds
  // the device (beside the test's reader); the others wait for their turn.
  const std::size_t reader_and_one_job = 2;
  const auto gate = std::chrono::steady_clock::now() + 60s;
  while ((open_on(device.path()) < reader_and_one_job || testing_support::unread_by_server(server.port) != 0) &&
         std::chrono::steady_clock::now() < gate) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(testing_support::unread_by_server(server.port), 0u);
  EXPECT_EQ(open_on(device.path()), reader_and_one_job);

  ASSERT_TRUE(fiscal_page.send_text(R"({"type":"fiscal","fiscal":{"action":"status"}})"));
  ASSERT_TRUE(counter_page.send_text(R"({"type":"print","role":"receipt","data":"dGlja2V0"})"));
  const auto status = fiscal_page.read_text();
  const auto printed = counter_page.read_text();

  // The device reads again: every waiting job gets through (before the change, the
  // two jobs above waited for this).
  std::atomic<bool> all_answered = false;
  std::thread reader([&] { device.drain_until([&] { return all_answered.load(); }); });
  std::size_t printed_stuck = 0;
  for (auto& client : stuck) {
    const auto reply = client.read_text();
    if (reply && reply->find(R"("ok":true)") != std::string::npos) ++printed_stuck;
  }
  all_answered = true;
  reader.join();

  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find(R"("ok":true)"), std::string::npos) << *status;
  ASSERT_TRUE(printed) << printed.error();
  EXPECT_EQ(*printed, R"({"attempts":1,"ok":true})");
  EXPECT_EQ(testing_support::read_bytes(counter_file), "ticket");
  EXPECT_EQ(printed_stuck, stuck_jobs);
}

}  // namespace

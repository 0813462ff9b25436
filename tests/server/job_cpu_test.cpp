// What reading a large job message costs in CPU time, and how long it keeps another
// page of the same server waiting.

#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bridge/server/job.hpp"
#include "server_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

// A status job of about 15 MiB, its member "z" nested 250 arrays deep around
// copies of `number`.
std::string deep_status_job(const std::string& number) {
  constexpr std::size_t size = 15 << 20;
  constexpr std::size_t levels = 250;
  const std::string head = R"({"type":"status","z":)" + std::string(levels, '[');
  const std::string tail = std::string(levels, ']') + "}";
  std::string text = head;
  while (text.size() + number.size() + 1 + tail.size() < size) {
    if (text.size() > head.size()) text += ',';
    text += number;
  }
  return text + tail;
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The CPU time this thread spends reading `text` as a job.
std::chrono::nanoseconds cpu_of_reading(const std::string& text) {
  const auto start = thread_cpu_time();
  const auto job = bridge::server::read_job(text);
  const auto spent = thread_cpu_time() - start;
  EXPECT_TRUE(job && job->type == "status");
  return spent;
}

// On a server, one page sends `message`, another asks for the status until it is
// answered, on the same thread, so each of its requests that comes in while the
// message is read waits for the whole reading: the longest of those waits.
std::chrono::steady_clock::duration longest_wait_beside(const std::string& message) {
  using testing_support::WsClient;
  constexpr std::string_view status = R"({"type":"status"})";
  constexpr std::string_view answer = R"({"fiscal":null,"ok":true,"printers":[],"scale":null})";
  server_test::RunningServer server(server_test::paired(), std::make_shared<bridge::server::FiscalJournal>(),
                                    server_test::ConnectionThreads::one);
  const testing_support::WsOptions options{.target = "/?token=ABCD2345", .timeout = std::chrono::minutes(1)};
  auto page = WsClient::connect(server.port, options);
  auto sender = WsClient::connect(server.port, options);
  EXPECT_TRUE(page && sender);
  if (!page || !sender || page->request(status) != answer) return std::chrono::hours(1);
  std::atomic<bool> answered = false;
  std::jthread send([&] {
    EXPECT_EQ(sender->request(message), answer);
    answered = true;
  });
  std::chrono::steady_clock::duration longest{};
  while (!answered) {
    const auto start = std::chrono::steady_clock::now();
    if (page->request(status) != answer) return std::chrono::hours(1);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  return longest;
}

// Exponents beyond what the fast parser holds, a million of them 250 levels down,
// next to the same message with exponents it holds: each far one cost the reader a
// fresh start through every open level, some seconds of CPU in all.
TEST(JobCpu, AFarExponentCostsNoMoreThanItsMessage) {
  const std::string near = deep_status_job("0e0000000009");
  const std::string far = deep_status_job("0e9999999999");
  ASSERT_EQ(near.size(), far.size());
  // The least of a few turns each, taken in turn: what other work on the machine adds
  // to either falls on both alike.
  auto near_cpu = std::chrono::nanoseconds::max();
  auto far_cpu = std::chrono::nanoseconds::max();
  for (int i = 0; i < 3; ++i) {
    near_cpu = std::min(near_cpu, cpu_of_reading(near));
    far_cpu = std::min(far_cpu, cpu_of_reading(far));
  }
  EXPECT_LT(far_cpu, 3 * near_cpu) << "far exponents: " << far_cpu.count() / 1'000'000 << " ms, near ones "
                                   << near_cpu.count() / 1'000'000 << " ms";

  // Meanwhile on a server, each message: the page waits about as long beside either,
  // where a reader that started afresh at each far exponent kept it waiting for the
  // seconds of its reading.
  const auto near_wait = longest_wait_beside(near);
  const auto far_wait = longest_wait_beside(far);
  EXPECT_LT(far_wait, std::chrono::seconds(1) + 5 * near_wait)
      << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(far_wait).count()
      << " ms, beside near exponents " << std::chrono::duration_cast<std::chrono::milliseconds>(near_wait).count()
      << " ms";
}

}  // namespace

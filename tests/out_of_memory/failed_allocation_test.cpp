// An allocation that fails while the server reads one connection's message ends that
// connection, not the program. A program of its own, since it replaces operator new:
// while armed, every allocation above a size fails as it would with the address space
// spent.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "server/server_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

std::atomic<std::size_t> largest_allowed = std::numeric_limits<std::size_t>::max();

// Allocations above `largest` fail while it lives.
class FailingAbove {
 public:
  explicit FailingAbove(std::size_t largest) { largest_allowed = largest; }
  ~FailingAbove() { largest_allowed = std::numeric_limits<std::size_t>::max(); }
  FailingAbove(const FailingAbove&) = delete;
  FailingAbove& operator=(const FailingAbove&) = delete;
};

}  // namespace

// The library's array and nothrow forms come here too.
void* operator new(std::size_t size) {
  if (size <= largest_allowed.load(std::memory_order_relaxed)) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using testing_support::WsClient;

constexpr std::string_view status = R"({"type":"status"})";
constexpr std::string_view answer = R"({"fiscal":null,"ok":true,"printers":[],"scale":null})";

WsClient page(std::uint16_t port) {
  auto client = WsClient::connect(port, {.target = "/?token=ABCD2345", .timeout = std::chrono::seconds(10)});
  if (!client) throw std::runtime_error("connect: " + client.error());
  return std::move(*client);
}

TEST(FailedAllocation, EndsTheConnectionThatMetItAndNoOther) {
  server_test::RunningServer server(server_test::paired());
  auto other = page(server.port);
  auto large = page(server.port);
  ASSERT_EQ(other.request(status).value_or("no reply"), answer);
  // White space and a number: a message whose text outgrows 1 MiB while it arrives.
  const std::string message = std::string(4 << 20, ' ') + "1";
  {
    const FailingAbove failing(1 << 20);
    (void)large.send_text(message);  // the server may close before it has all
    const auto reply = large.read_text();
    EXPECT_FALSE(reply) << *reply;
    // Served on as before, by both of the run time's threads.
    EXPECT_EQ(other.request(status).value_or("no reply"), answer);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(page(server.port).request(status).value_or("no reply"), answer);
  }
  // Once memory is there again, so is the message's answer.
  auto again = page(server.port);
  EXPECT_EQ(again.request(message).value_or("no reply"), R"({"error":"bad_job","ok":false})");
}

}  // namespace

#include "bridge/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace std::chrono_literals;

TEST(BlockingPool, AJobThatBlocksDoesNotHoldUpTheNext) {
  bridge::runtime::BlockingPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> second_ran;
  pool.post([released] { released.wait(); });
  pool.post([&] { second_ran.set_value(); });
  EXPECT_EQ(second_ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

TEST(BlockingPool, ManyShortJobsAllRun) {
  std::atomic<int> count{0};
  {
    bridge::runtime::BlockingPool pool(4, 50ms);
    for (int i = 0; i < 200; ++i) pool.post([&] { count++; });
  }
  EXPECT_EQ(count.load(), 200);
}

TEST(Blocking, GivesTheResultOrTheTextOfTheFailure) {
  bridge::runtime::Runtime rt(2);
  auto task = [&]() -> boost::asio::awaitable<std::pair<int, std::string>> {
    auto answer = [] { return 42; };
    auto crash = []() -> int { throw std::runtime_error("sim"); };
    auto ok = co_await bridge::runtime::blocking(rt.blocking(), answer);
    auto bad = co_await bridge::runtime::blocking(rt.blocking(), crash);
    co_return std::pair{ok.value(), bad.error().text};
  };
  auto fut = boost::asio::co_spawn(rt.executor(), task(), boost::asio::use_future);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto [value, text] = fut.get();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(text, "sim");
}

TEST(Blocking, CarriesJobsThatOwnTheirData) {
  // Device jobs capture copies of their settings; the captured state must survive
  // the trip to the pool and back exactly once.
  bridge::runtime::Runtime rt(2);
  auto task = [&]() -> boost::asio::awaitable<std::size_t> {
    std::size_t total = 0;
    for (int i = 0; i < 200; ++i) {
      auto job = [text = std::string(100, 'x'), list = std::vector<int>(10, 1)] { return text.size() + list.size(); };
      total += (co_await bridge::runtime::blocking(rt.blocking(), job)).value();
    }
    co_return total;
  };
  auto fut = boost::asio::co_spawn(rt.executor(), task(), boost::asio::use_future);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 200u * 110u);
}

#include "bridge/runtime/runtime.hpp"
#include "bridge/runtime/turns.hpp"
#include "bridge/runtime/until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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

// An operation whose start throws: Asio starts it on the task's thread after the
// task has suspended, so the exception comes out of a handler, not out of the task.
boost::asio::awaitable<void> start_throws(std::shared_ptr<int> held) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [](auto) { throw std::bad_alloc(); }, boost::asio::use_awaitable);
  ++*held;  // never reached
}

// What the exception ends is that task alone: its memory is released, and the
// thread goes on with the others.
TEST(Runtime, AnExceptionOutOfAHandlerEndsOnlyTheTaskItCameFrom) {
  bridge::runtime::Runtime rt(1);
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  boost::asio::co_spawn(rt.executor(), start_throws(std::move(held)), boost::asio::detached);
  auto ping = []() -> boost::asio::awaitable<int> { co_return 7; };
  for (int i = 0; i < 3; ++i) {
    auto pinged = boost::asio::co_spawn(rt.executor(), ping(), boost::asio::use_future);
    ASSERT_EQ(pinged.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pinged.get(), 7);
  }
  EXPECT_TRUE(watched.expired());
}

// Takers that ask one after another, each holding the turn across a pause on
// another thread of the run time and letting it go there: never two at once, and
// the turn goes round in the order asked.
TEST(TurnQueue, OneHolderAtATimeInTheOrderAsked) {
  bridge::runtime::Runtime rt(3);
  bridge::runtime::TurnQueue queue;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  const auto executors = rt.executors();
  auto taker = [&](int number) -> boost::asio::awaitable<void> {
    auto turn = co_await queue.take();
    const int now = ++holders;
    most = std::max(most.load(), now);
    {
      std::lock_guard lock(mutex);
      order.push_back(number);
    }
    co_await boost::asio::post(executors[1 + number % 2], boost::asio::use_awaitable);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 1ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    --holders;
  };
  std::vector<std::future<void>> done;
  // Spawned on one thread, so they ask in this order.
  for (int i = 0; i < 40; ++i) {
    done.push_back(boost::asio::co_spawn(executors[0], taker(i), boost::asio::use_future));
  }
  for (auto& d : done) ASSERT_EQ(d.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(most.load(), 1);
  std::vector<int> expected(40);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

// Waiting for a turn holds no thread: a thousand waiters on a run time of one thread,
// and a holder that fails still hands the turn on.
TEST(TurnQueue, WaitersHoldNoThreadAndAFailedHolderHandsTheTurnOn) {
  bridge::runtime::Runtime rt(1);
  bridge::runtime::TurnQueue queue;
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto first = [&]() -> boost::asio::awaitable<void> {
    auto turn = co_await queue.take();
    auto wait = [gate] { gate.wait(); };
    co_await bridge::runtime::blocking(rt.blocking(), wait);
    throw std::runtime_error("device gone");
  };
  auto failed = boost::asio::co_spawn(rt.executor(), first(), boost::asio::use_future);
  std::atomic<int> served{0};
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    auto turn = co_await queue.take();
    ++served;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 1000; ++i) done.push_back(boost::asio::co_spawn(rt.executor(), waiter(), boost::asio::use_future));
  // The one thread is free meanwhile.
  auto ping = [&]() -> boost::asio::awaitable<int> { co_return 7; };
  auto pinged = boost::asio::co_spawn(rt.executor(), ping(), boost::asio::use_future);
  ASSERT_EQ(pinged.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pinged.get(), 7);
  EXPECT_EQ(served.load(), 0);
  go.set_value();
  EXPECT_THROW(failed.get(), std::runtime_error);
  for (auto& d : done) ASSERT_EQ(d.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.load(), 1000);
}

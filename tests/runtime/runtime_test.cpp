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

// The most holders seen at once, kept without losing a rise that another thread
// makes at the same moment.
void note_most(std::atomic<int>& most, int now) {
  int seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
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
    EXPECT_TRUE(turn.has_value());
    note_most(most, ++holders);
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

// Takers asking on four threads while holders let go on the others, often with
// nobody waiting: the asking and the handing on race as in the program, where every
// connection's thread reaches the same device. Never two holders, and a turn let
// go with nobody waiting is there for the next taker.
TEST(TurnQueue, TakersOnManyThreadsWhileTurnsAreLetGo) {
  bridge::runtime::Runtime rt(4);
  bridge::runtime::TurnQueue queue;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> served{0};
  const auto executors = rt.executors();
  auto taker = [&](int number) -> boost::asio::awaitable<void> {
    for (int round = 0; round < 25; ++round) {
      auto turn = co_await queue.take();
      EXPECT_TRUE(turn.has_value());
      note_most(most, ++holders);
      ++served;
      // Let go on another thread, sometimes after a pause.
      co_await boost::asio::post(executors[(number + round) % executors.size()], boost::asio::use_awaitable);
      if (round % 3 == 0) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100us);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      --holders;
      turn.reset();
      co_await boost::asio::post(executors[number % executors.size()], boost::asio::use_awaitable);
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i) {
    done.push_back(boost::asio::co_spawn(executors[i % executors.size()], taker(i), boost::asio::use_future));
  }
  for (auto& d : done) ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(served.load(), 16 * 25);

  // One alone, after everyone has let go: the turn is free.
  auto alone = [&]() -> boost::asio::awaitable<bool> { co_return (co_await queue.take()).has_value(); };
  auto last = boost::asio::co_spawn(executors[0], alone(), boost::asio::use_future);
  ASSERT_EQ(last.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(last.get());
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
    if (turn) ++served;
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

// A holder that sends the waiters away ends the wait of those waiting at that moment,
// without a turn and at once, while it keeps its own; a taker that asks after that
// waits behind it as usual, and the ones sent away may ask again.
TEST(TurnQueue, WaitersSentAwayEndWithoutATurnAndLaterTakersWait) {
  bridge::runtime::Runtime rt(2);
  bridge::runtime::TurnQueue queue;
  const auto executors = rt.executors();
  std::promise<void> held;
  std::promise<void> send_away;
  auto sent = send_away.get_future().share();
  std::promise<void> let_go;
  auto go = let_go.get_future().share();
  auto holder = [&]() -> boost::asio::awaitable<void> {
    auto turn = co_await queue.take();
    held.set_value();
    auto wait_sent = [sent] { sent.wait(); };
    co_await bridge::runtime::blocking(rt.blocking(), wait_sent);
    queue.send_away_waiting();
    auto wait_go = [go] { go.wait(); };
    co_await bridge::runtime::blocking(rt.blocking(), wait_go);
  };
  auto holding = boost::asio::co_spawn(executors[0], holder(), boost::asio::use_future);
  held.get_future().wait();

  auto waiter = [&]() -> boost::asio::awaitable<bool> { co_return (co_await queue.take()).has_value(); };
  std::vector<std::future<bool>> early;
  for (int i = 0; i < 50; ++i) {
    early.push_back(boost::asio::co_spawn(executors[i % 2], waiter(), boost::asio::use_future));
  }
  // All 50 are waiting once a taker that asked after them on each thread has run.
  for (const auto& executor : executors) {
    boost::asio::co_spawn(executor, []() -> boost::asio::awaitable<void> { co_return; }, boost::asio::use_future)
        .wait();
  }
  for (auto& e : early) EXPECT_EQ(e.wait_for(0s), std::future_status::timeout);
  send_away.set_value();
  for (auto& e : early) {
    ASSERT_EQ(e.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(e.get());
  }
  // The holder still has the turn: a later taker waits for it.
  auto later = boost::asio::co_spawn(executors[1], waiter(), boost::asio::use_future);
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  let_go.set_value();
  ASSERT_EQ(holding.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

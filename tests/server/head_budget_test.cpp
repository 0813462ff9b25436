// The budget of unfinished request heads, with its connections on several threads:
// past it the oldest heads are closed, each on its own connection's thread; a head
// that needs room waits until theirs is free, at most until its deadline; and a
// connection that has ended before its closing came is left alone.

#include "bridge/server/head_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace std::chrono_literals;
using bridge::server::HeadBudget;

// An io_context run by a thread of its own, as a thread of the run time.
struct Thread {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::jthread runner{[this] { io.run(); }};
  ~Thread() {
    work.reset();
    io.stop();
  }
};

// The heads that were closed, each with whether that ran on its connection's thread.
struct Closed {
  std::mutex mutex;
  std::vector<std::pair<char, bool>> heads;
  std::vector<std::pair<char, bool>> seen() {
    std::lock_guard lock(mutex);
    return heads;
  }
};

// A connection reading its head on `io`: when its head is closed it ends, unless it
// is `slow` to.
struct Head {
  Head(HeadBudget& budget, boost::asio::io_context& on, char name, Closed& closed, bool slow = false) : io(on) {
    share = budget.open(io.get_executor(), [this, name, &closed, slow] {
      {
        std::lock_guard lock(closed.mutex);
        closed.heads.emplace_back(name, io.get_executor().running_in_this_thread());
      }
      if (!slow) share.reset();
    });
  }
  // Grows on the connection's own thread, as its task does.
  std::future<bool> grow(std::size_t bytes, std::chrono::milliseconds limit = 10s) {
    return boost::asio::co_spawn(io, share->grow(bytes, std::chrono::steady_clock::now() + limit),
                                 boost::asio::use_future);
  }
  boost::asio::io_context& io;
  std::shared_ptr<HeadBudget::Share> share;
};

TEST(HeadBudget, TheOldestMakeRoomOnTheirOwnThreadsAndTheNewestWaitForIt) {
  Thread first, second;
  Closed closed;
  const auto budget = std::make_shared<HeadBudget>(100);
  Head a(*budget, first.io, 'a', closed), b(*budget, second.io, 'b', closed), c(*budget, second.io, 'c', closed),
      d(*budget, first.io, 'd', closed);
  EXPECT_TRUE(a.grow(40).get());
  EXPECT_TRUE(b.grow(40).get());
  EXPECT_TRUE(c.grow(20).get());  // 100: full, not past
  // 15 past: the oldest is closed, whatever it holds, and the 15 are there once its
  // connection has ended.
  EXPECT_TRUE(d.grow(15).get());
  EXPECT_EQ(closed.seen(), (std::vector<std::pair<char, bool>>{{'a', true}}));
  EXPECT_TRUE(d.grow(40).get());  // b goes, on the other thread
  EXPECT_EQ(closed.seen(), (std::vector<std::pair<char, bool>>{{'a', true}, {'b', true}}));
  // The oldest left past the budget is told so by the answer, and ends by itself.
  EXPECT_FALSE(c.grow(50).get());
  EXPECT_EQ(closed.seen().size(), 2u);
  boost::asio::post(c.io, [&c] { c.share.reset(); });
  // What c and b held is free again.
  Head e(*budget, second.io, 'e', closed);
  EXPECT_TRUE(e.grow(45).get());
  EXPECT_EQ(closed.seen().size(), 2u);
}

TEST(HeadBudget, AConnectionThatHasEndedIsNotTouchedAndAWaitEndsAtItsDeadline) {
  Thread first;
  boost::asio::io_context by_hand;  // run by the test, step by step
  Closed closed;
  const auto budget = std::make_shared<HeadBudget>(100);
  Head ended(*budget, first.io, 'x', closed), slow(*budget, first.io, 'y', closed, true),
      newer(*budget, by_hand, 'z', closed);
  EXPECT_TRUE(ended.grow(50).get());
  EXPECT_TRUE(slow.grow(50).get());

  // The first thread is busy while `ended` is closed, and its connection ends there
  // before the closing comes.
  std::promise<void> release;
  boost::asio::post(first.io, [busy = release.get_future()] { busy.wait(); });
  boost::asio::post(first.io, [&ended] { ended.share.reset(); });
  auto grown = newer.grow(40);
  by_hand.poll();  // asks, closes `ended`, waits
  EXPECT_EQ(grown.wait_for(0s), std::future_status::timeout);
  release.set_value();
  by_hand.run();  // until `ended` has gone
  EXPECT_TRUE(grown.get());
  EXPECT_TRUE(closed.seen().empty());

  // A closed connection that is slow to end keeps its bytes: a head that needs them
  // waits for them until its deadline, and no longer.
  Head late(*budget, first.io, 'w', closed);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(late.grow(30, 50ms).get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(closed.seen(), (std::vector<std::pair<char, bool>>{{'y', true}}));
  // The wait has ended: the room it waited for is no one's.
  by_hand.restart();
  auto more = newer.grow(10);
  by_hand.run();
  EXPECT_TRUE(more.get());
}

}  // namespace

// The budget of unfinished request heads, with its connections on several threads:
// past it the heads that have lingered longest are closed, each on its own
// connection's thread, and the room is there at once; a connection that has ended
// before its closing came is left alone; and connections on many threads growing,
// ending and being closed at once leave the budget whole.

#include "bridge/server/head_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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
    runner.join();
  }
};

// Runs `f` on `io` and waits for its result.
template <class F>
auto on(boost::asio::io_context& io, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(io, [&task] { task(); });
  return result.get();
}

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
  Head(HeadBudget& budget, boost::asio::io_context& on_thread, char name, Closed& closed, bool slow = false)
      : io(on_thread) {
    on(io, [&] {
      share = budget.open(io.get_executor(), [this, name, &closed, slow] {
        {
          std::lock_guard lock(closed.mutex);
          closed.heads.emplace_back(name, io.get_executor().running_in_this_thread());
        }
        if (!slow) share.reset();
      });
      return 0;
    });
  }
  // Grows on the connection's own thread, as its task does.
  bool grow(std::size_t bytes) {
    return on(io, [&] { return share && share->grow(bytes); });
  }
  void end() {
    on(io, [&] {
      share.reset();
      return 0;
    });
  }
  boost::asio::io_context& io;
  std::shared_ptr<HeadBudget::Share> share;
};

// Waits until the closings sent to both threads have run.
void settle(Thread& a, Thread& b) {
  for (int i = 0; i < 2; ++i) {
    on(a.io, [] { return 0; });
    on(b.io, [] { return 0; });
  }
}

TEST(HeadBudget, TheHeadsThatLingeredLongestMakeRoomAtOnceOnTheirOwnThreads) {
  Thread first, second;
  Closed closed;
  const auto budget = std::make_shared<HeadBudget>(100);
  Head a(*budget, first.io, 'a', closed), b(*budget, second.io, 'b', closed), c(*budget, second.io, 'c', closed),
      d(*budget, first.io, 'd', closed);
  EXPECT_TRUE(a.grow(40));
  EXPECT_TRUE(b.grow(40));
  EXPECT_TRUE(c.grow(20));  // 100: full, not past
  EXPECT_EQ(budget->count(), 4u);
  // 15 past: the oldest is closed, whatever it holds, and the room is there before
  // its connection has ended.
  EXPECT_TRUE(d.grow(15));
  settle(first, second);
  EXPECT_EQ(closed.seen(), (std::vector<std::pair<char, bool>>{{'a', true}}));
  EXPECT_FALSE(a.grow(1));  // closed: it takes nothing more
  EXPECT_TRUE(d.grow(40));  // b goes, on the other thread
  settle(first, second);
  EXPECT_EQ(closed.seen(), (std::vector<std::pair<char, bool>>{{'a', true}, {'b', true}}));
  // The oldest left past the budget is told so by the answer, and ends by itself.
  EXPECT_FALSE(c.grow(50));
  settle(first, second);
  EXPECT_EQ(closed.seen().size(), 2u);
  c.end();
  EXPECT_EQ(budget->count(), 1u);
  // What c held is free again; a newer head that finishes gives its room back.
  Head e(*budget, second.io, 'e', closed);
  EXPECT_TRUE(e.grow(45));
  e.end();
  EXPECT_TRUE(budget->close_oldest());  // d, the last one
  settle(first, second);
  EXPECT_EQ(closed.seen().back(), (std::pair<char, bool>{'d', true}));
  EXPECT_EQ(budget->count(), 0u);
  EXPECT_FALSE(budget->close_oldest());
}

TEST(HeadBudget, AConnectionThatHasEndedBeforeItsClosingCameIsNotTouched) {
  Thread first, second;
  Closed closed;
  const auto budget = std::make_shared<HeadBudget>(100);
  Head ended(*budget, first.io, 'x', closed), slow(*budget, first.io, 'y', closed, true),
      newer(*budget, second.io, 'z', closed);
  EXPECT_TRUE(ended.grow(50));
  EXPECT_TRUE(slow.grow(50));

  // The first thread is busy while `ended` is closed, and its connection ends there
  // before the closing comes.
  std::promise<void> release;
  boost::asio::post(first.io, [busy = release.get_future()] { busy.wait(); });
  boost::asio::post(first.io, [&ended] { ended.share.reset(); });
  EXPECT_TRUE(newer.grow(40));
  release.set_value();
  settle(first, second);
  EXPECT_TRUE(closed.seen().empty());

  // A closed connection that is slow to end counts no more: the room is there.
  EXPECT_TRUE(newer.grow(60));
  settle(first, second);
  EXPECT_EQ(closed.seen(), (std::vector<std::pair<char, bool>>{{'y', true}}));
  slow.end();
  newer.end();
  EXPECT_EQ(budget->count(), 0u);
}

// The server's threads all read heads at once: each opens, grows, finishes or is
// closed by the others while the listener counts them and closes the oldest. Every
// closing runs on the head's own thread, none reaches a head that has ended, and
// once all have ended the budget holds nothing.
TEST(HeadBudget, ConnectionsOnManyThreadsAtOnceLeaveItWhole) {
  constexpr int threads = 4;
  constexpr int heads_per_thread = 2000;
  constexpr std::size_t limit = 64 * 1024;
  const auto budget = std::make_shared<HeadBudget>(limit);
  std::atomic<int> closings{0}, foreign{0}, ended_but_closed{0};
  std::vector<std::unique_ptr<Thread>> pool;
  for (int t = 0; t < threads; ++t) pool.push_back(std::make_unique<Thread>());

  // On each thread, heads in a chain of handlers, as connections take turns there;
  // up to 32 alive at once on each thread.
  struct Connection {
    std::shared_ptr<HeadBudget::Share> share;
    bool ended = false;
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < threads; ++t) {
    boost::asio::io_context* const io = &pool[static_cast<std::size_t>(t)]->io;
    done.push_back(std::async(std::launch::async, [&budget, &closings, &foreign, &ended_but_closed, io, t] {
      std::minstd_rand random(static_cast<unsigned>(t + 1));
      std::vector<std::shared_ptr<Connection>> alive;
      for (int i = 0; i < heads_per_thread; ++i) {
        on(*io, [&] {
          auto connection = std::make_shared<Connection>();
          connection->share = budget->open(io->get_executor(), [&closings, &foreign, &ended_but_closed, io,
                                                                weak = std::weak_ptr(connection)] {
            ++closings;
            if (!io->get_executor().running_in_this_thread()) ++foreign;
            const auto c = weak.lock();
            if (!c || c->ended) {
              ++ended_but_closed;
              return;
            }
            c->share.reset();
          });
          for (int grows = static_cast<int>(random() % 4); grows >= 0; --grows) {
            if (!connection->share || !connection->share->grow(1024 + random() % 8192)) {
              connection->share.reset();
              break;
            }
          }
          alive.push_back(connection);
          if (alive.size() > 32 || random() % 3 == 0) {
            const auto which = random() % alive.size();
            alive[which]->ended = true;
            alive[which]->share.reset();  // its head came whole, or it went away
            alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(which));
          }
          return 0;
        });
      }
      on(*io, [&] {
        for (auto& c : alive) c->share.reset();
        return 0;
      });
    }));
  }
  // The listener meanwhile, as when descriptors run short.
  std::size_t counted = 0;
  while (std::any_of(done.begin(), done.end(), [](auto& f) { return f.wait_for(0s) != std::future_status::ready; })) {
    counted = std::max(counted, budget->count());
    budget->close_oldest();
    std::this_thread::sleep_for(100us);
  }
  for (auto& f : done) f.get();
  for (auto& t : pool) on(t->io, [] { return 0; });

  EXPECT_GT(closings.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(ended_but_closed.load(), 0);
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(budget->count(), 0u);
  // All of it is free: one head takes the whole budget without closing another.
  Thread last;
  Closed closed;
  Head whole(*budget, last.io, 'w', closed);
  EXPECT_TRUE(whole.grow(limit));
  EXPECT_TRUE(closed.seen().empty());
}

}  // namespace

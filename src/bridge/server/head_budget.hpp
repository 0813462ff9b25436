#pragma once
// The upgrade request heads still being read, over all the server's connections, in
// the order they began, and the memory they hold, capped.
//
// A head may take up to 64 KiB, and any local process, paired or not, may open
// connections that send most of one and wait: without a cap, what they hold is
// bounded only by the open-file limit. Past the cap the head that has lingered
// longest is closed. A page sends its whole head at once and is done with it before
// many others have come, so the heads that make room are those that never finish.
//
// Room is given at once, never waited for: a head that waited would be the oldest by
// the time its room came. A closed head counts no more, though its memory is free
// only once its connection has run to its end on its own thread. The listener hands
// connections over no faster than their threads take them up (see Lobby), so that
// is soon; but while one thread gets no time, the others may close all its heads and
// fill the budget anew: at worst, for moments, twice the budget.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace bridge::server {

// Browsers send every cookie of 127.0.0.1 with the upgrade request, whichever local
// application set it, so a request head may well pass the usual 8 KiB. A longer one
// is refused.
inline constexpr std::size_t max_request_head = 64 * 1024;

class HeadBudget : public std::enable_shared_from_this<HeadBudget> {
 public:
  explicit HeadBudget(std::size_t bytes) : limit_(bytes) {}

  // One unfinished head's place, held by its connection while it reads the head, on
  // the connection's executor; given back when destroyed.
  class Share {
   public:
    Share(std::shared_ptr<HeadBudget> budget, std::uint64_t age, std::function<void()> close);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Counts `bytes` more, before they are allocated; past the cap the heads that have
    // lingered longest are closed. False when this head is closed, by an earlier
    // closing or by this one (being itself the oldest): it must then end without
    // the bytes.
    bool grow(std::size_t bytes);

   private:
    friend class HeadBudget;
    const std::shared_ptr<HeadBudget> budget_;
    const std::uint64_t age_;
    const std::function<void()> close_;
  };

  // A place for a head read on `executor`, newer than every other. When the head is
  // closed, `close` runs on `executor`, and only while the share lives: a connection
  // runs on one executor, so a share alive there is a head still being read.
  std::shared_ptr<Share> open(const boost::asio::any_io_executor& executor, std::function<void()> close);

  // Closes the head that has lingered longest, as when the cap is past; false when
  // there is none.
  bool close_oldest();

  // The heads being read now.
  std::size_t count();

 private:
  struct Head {
    std::size_t bytes = 0;
    boost::asio::any_io_executor executor;
    std::weak_ptr<Share> share;
  };
  using Heads = std::map<std::uint64_t, Head>;  // by age, the oldest first

  // Under mutex_; the closing itself is posted to the head's executor.
  void close(Heads::iterator head);

  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t bytes_ = 0;
  std::uint64_t next_age_ = 0;
  Heads heads_;
};

}  // namespace bridge::server

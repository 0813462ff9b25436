#pragma once
// Accepted connections that their threads have not taken up yet.
//
// A local process may connect far faster than the threads can read what comes. The
// listener still accepts every connection at once: once the system's queue of them
// is full, a page's connection attempt is dropped and tried again only a second
// later. But it hands a connection over to a thread only when the thread has taken up
// most of those handed over before; until then the connection waits here, holding
// nothing but its descriptor. A thread far behind would otherwise take up, one after
// another, thousands of connections that each take room for a head before it reaches
// the closings that give the room back.
//
// A page sends its whole request head at once. Connections whose head has come whole
// are handed over first, in the order they came: whatever else waits, they are read
// at once and hold their room for moments. What has come is looked at when a
// connection is accepted and, if nothing had come yet, once more a moment later. The
// others are handed over newest first. When descriptors run short the one of them
// that has waited longest is closed, or else the oldest unfinished head. One taken up
// after waiting longer than a request head is given ends at once unless its head has
// come whole.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/server/head_budget.hpp"

namespace bridge::server {

class Lobby;

// Tells the listener, once, that a connection it handed over has been taken up by its
// thread: it has read what had come of its request head, or it has ended.
class TakenUp {
 public:
  TakenUp() = default;
  TakenUp(TakenUp&& other) noexcept = default;
  TakenUp& operator=(TakenUp&&) = delete;
  ~TakenUp() { (*this)(); }
  void operator()();

 private:
  friend class Lobby;
  TakenUp(std::weak_ptr<Lobby> lobby, std::size_t home) : lobby_(std::move(lobby)), home_(home) {}
  // Weak: a connection may end after the listener, whose executor is then gone.
  std::weak_ptr<Lobby> lobby_;
  std::size_t home_ = 0;
};

class Lobby : public std::enable_shared_from_this<Lobby> {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs a connection on `home`, the executor its socket now belongs to; called on
  // the listener's executor.
  using Start = std::function<void(const boost::asio::any_io_executor& home, boost::asio::ip::tcp::socket socket,
                                   Clock::time_point accepted, TakenUp taken_up)>;

  // For connections that live on `homes`, with `heads` for the heads of those taken
  // up, at most `unfinished` connections waiting here or reading their head.
  Lobby(boost::asio::any_io_executor listener, std::vector<boost::asio::any_io_executor> homes,
        std::shared_ptr<HeadBudget> heads, std::size_t unfinished, Start start);

  // A connection accepted on the listener's executor, on which all of the lobby's
  // work runs.
  void add(boost::asio::ip::tcp::socket socket);

  // Closes the connection that has waited longest, or else the head that has lingered
  // longest, whose descriptor is free once its thread has closed it: a moment later.
  enum class Room { now, soon, none };
  Room make_room();

 private:
  struct Waiting {
    boost::asio::ip::tcp::socket socket;
    Clock::time_point accepted;
  };
  using Queue = std::deque<Waiting>;  // the oldest first
  enum class Seen { whole, part, nothing };

  friend class TakenUp;
  Seen look(boost::asio::ip::tcp::socket& socket);
  void sort_fresh(Clock::time_point now);
  void hand_over();
  void taken_up(std::size_t home);
  std::size_t waiting() const { return whole_.size() + fresh_.size() + part_.size(); }

  const boost::asio::any_io_executor listener_;
  const std::vector<boost::asio::any_io_executor> homes_;
  const std::shared_ptr<HeadBudget> heads_;
  const std::size_t unfinished_;
  const Start start_;
  std::vector<std::size_t> in_flight_;  // by home: handed over, not yet taken up
  std::size_t in_flight_total_ = 0;
  std::size_t turn_ = 0;  // the home to hand over to next
  Queue whole_;  // their head has come whole
  Queue fresh_;  // nothing had come when they were accepted
  Queue part_;   // the others
  std::unique_ptr<std::array<char, max_request_head>> seen_;  // what look() has seen
};

}  // namespace bridge::server

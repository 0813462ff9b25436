#include "bridge/server/lobby.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include <boost/asio/post.hpp>

namespace bridge::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Connections handed over to one thread and not yet taken up: enough to keep it busy
// while the listener hands over the next, few enough that what they take up before
// the thread reaches the closings they cause stays small.
constexpr std::size_t in_flight_per_home = 16;

// A page sends its request head as soon as it has connected; this long after, the
// head of one that is a page has come.
constexpr std::chrono::milliseconds look_again_after{20};

}  // namespace

void TakenUp::operator()() {
  const auto lobby = std::exchange(lobby_, {}).lock();
  if (!lobby) return;
  asio::post(lobby->listener_, [lobby, home = home_] { lobby->taken_up(home); });
}

Lobby::Lobby(asio::any_io_executor listener, std::vector<asio::any_io_executor> homes,
             std::shared_ptr<HeadBudget> heads, std::size_t unfinished, Start start)
    : listener_(std::move(listener)),
      homes_(std::move(homes)),
      heads_(std::move(heads)),
      unfinished_(unfinished),
      start_(std::move(start)),
      in_flight_(homes_.size(), 0),
      seen_(std::make_unique<std::array<char, max_request_head>>()) {}

void Lobby::add(tcp::socket socket) {
  // Room for this one among the unfinished, which it is now. Those handed over count
  // until taken up, and then as heads: counted twice for moments.
  while (waiting() + in_flight_total_ + heads_->count() >= unfinished_ && (waiting() > 0 || heads_->count() > 0)) {
    make_room();
  }
  const auto seen = look(socket);
  (seen == Seen::whole ? whole_ : seen == Seen::part ? part_ : fresh_).push_back({std::move(socket), Clock::now()});
  hand_over();
}

// Looked at where it has come, not read: the connection's thread reads it.
Lobby::Seen Lobby::look(tcp::socket& socket) {
  auto& seen = *seen_;
  const ssize_t n = ::recv(socket.native_handle(), seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Seen::nothing;
  const std::string_view head(seen.data(), static_cast<std::size_t>(n));
  // Too long to be read whole is as quickly answered.
  if (head.size() == seen.size() || head.find("\r\n\r\n") != std::string_view::npos) return Seen::whole;
  return Seen::part;
}

void Lobby::sort_fresh(Clock::time_point now) {
  while (!fresh_.empty() && now - fresh_.front().accepted >= look_again_after) {
    auto next = std::move(fresh_.front());
    fresh_.pop_front();
    (look(next.socket) == Seen::whole ? whole_ : part_).push_back(std::move(next));
  }
}

Lobby::Room Lobby::make_room() {
  // The unfinished heads that have not come whole, then those being read.
  Queue* oldest = nullptr;
  for (auto* queue : {&part_, &fresh_}) {
    if (!queue->empty() && (!oldest || queue->front().accepted < oldest->front().accepted)) oldest = queue;
  }
  if (!oldest && heads_->close_oldest()) return Room::soon;
  if (!oldest && !whole_.empty()) oldest = &whole_;
  if (!oldest) return Room::none;
  oldest->pop_front();  // closed with its socket
  return Room::now;
}

void Lobby::hand_over() {
  sort_fresh(Clock::now());
  while (waiting() > 0) {
    // The homes in turn, each while it has room for more.
    std::size_t home = turn_;
    while (in_flight_[home] >= in_flight_per_home) {
      home = (home + 1) % homes_.size();
      if (home == turn_) return;
    }
    turn_ = (home + 1) % homes_.size();
    // The whole in the order they came, then the newest.
    auto& from = !whole_.empty() ? whole_ : !fresh_.empty() ? fresh_ : part_;
    auto next = std::move(&from == &whole_ ? from.front() : from.back());
    if (&from == &whole_) {
      from.pop_front();
    } else {
      from.pop_back();
    }
    // Moved to the executor it will live on, by this thread (see Runtime).
    boost::system::error_code ec;
    const auto protocol = next.socket.local_endpoint(ec).protocol();
    const auto native = ec ? -1 : next.socket.release(ec);
    if (ec) continue;  // closed with it
    tcp::socket moved(homes_[home]);
    moved.assign(protocol, native, ec);
    if (ec) {
      ::close(native);
      continue;
    }
    ++in_flight_[home];
    ++in_flight_total_;
    start_(homes_[home], std::move(moved), next.accepted, TakenUp(weak_from_this(), home));
  }
}

void Lobby::taken_up(std::size_t home) {
  --in_flight_[home];
  --in_flight_total_;
  hand_over();
}

}  // namespace bridge::server

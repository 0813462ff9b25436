#include "bridge/printer/network.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bridge/printer/acked.hpp"
#include "bridge/printer/idle.hpp"
#include "bridge/runtime/lookup.hpp"
#include "bridge/runtime/until.hpp"

namespace bridge::printer::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using runtime::Clock;
using namespace std::chrono_literals;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// Acknowledgements usually come at once; a printer that reads slowly is looked at
// again after 1 ms, 2 ms, ... and then every 20 ms.
constexpr auto first_look = 1ms;
constexpr auto last_look = 20ms;
// While the bytes are still being written, the acknowledged count is looked at this
// many times per write limit: a printer that stops fails at most a tenth of the
// limit late, for one timer per job.
constexpr int looks_per_limit = 10;

// The socket of one attempt under a time limit. When the limit passes, the
// pending operation on the socket is cancelled and `expired` tells why it failed.
// A single timer, re-armed for each step: cheaper per job than racing every
// operation against a timer of its own. Everything runs on the caller's executor,
// which runs one handler at a time.
class LimitedSocket {
 public:
  explicit LimitedSocket(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}
  ~LimitedSocket() {
    boost::system::error_code ignored;
    state_->socket.close(ignored);
    state_->timer.cancel();  // its handler holds the state until it has run
  }
  LimitedSocket(const LimitedSocket&) = delete;
  LimitedSocket& operator=(const LimitedSocket&) = delete;

  tcp::socket& socket() { return state_->socket; }
  bool expired() const { return state_->expired; }

  // Ends a failed attempt with a reset, so that the kernel drops what is still
  // queued: a stalled printer that recovers after we gave up must not receive the
  // rest of this copy while the next attempt sends another one.
  std::unexpected<Failure> abort(Failure failure) {
    boost::system::error_code ignored;
    state_->socket.set_option(tcp::socket::linger(true, 0), ignored);
    state_->socket.close(ignored);
    return std::unexpected(failure);
  }

  // The step ends by `deadline`.
  void limit_until(Clock::time_point deadline) {
    arm(deadline);
    state_->timer.async_wait([state = state_, generation = state_->generation](boost::system::error_code ec) {
      if (ec || generation != state->generation) return;
      state->expire();
    });
  }

  // The step ends once the printer has acknowledged nothing for `limit`, counting
  // from `acknowledged`, the count at its start.
  void limit_idle(Clock::duration limit, std::uint64_t acknowledged) {
    state_->idle = IdleLimit(limit);
    state_->acknowledged = acknowledged;
    arm(state_->next_look());
    watch(state_, state_->generation);
  }

  // No limit on what follows: its waits keep to their own.
  void unlimit() {
    arm(Clock::time_point::max());
    state_->timer.cancel();
  }

  // The printer's count as just seen: when it has grown since the last look, the
  // printer took bytes, and its limit starts again.
  void saw(std::uint64_t acknowledged) { state_->saw(acknowledged); }
  const IdleLimit& idle() const { return state_->idle; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}
    void expire() {
      expired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
    void saw(std::uint64_t now_acknowledged) {
      if (now_acknowledged == acknowledged) return;
      acknowledged = now_acknowledged;
      idle.took();
    }
    Clock::time_point next_look() const {
      const auto every = std::max<Clock::duration>(idle.limit() / looks_per_limit, first_look);
      return std::min(idle.until(), Clock::now() + every);
    }
    tcp::socket socket;
    asio::steady_timer timer;
    std::uint64_t generation = 0;
    bool expired = false;
    IdleLimit idle{Clock::duration::zero()};
    std::uint64_t acknowledged = 0;
  };

  void arm(Clock::time_point at) {
    // A handler of an earlier limit that is already queued must not cancel this step.
    ++state_->generation;
    // The earlier limit may have run out just as its step completed: that says
    // nothing about this step.
    state_->expired = false;
    state_->timer.expires_at(at);
  }

  static void watch(std::shared_ptr<State> state, std::uint64_t generation) {
    auto& timer = state->timer;
    timer.async_wait([state = std::move(state), generation](boost::system::error_code ec) {
      if (ec || generation != state->generation) return;
      if (const auto seen = confirmed(state->socket.native_handle())) state->saw(seen->acknowledged);
      if (state->idle.passed()) return state->expire();
      state->timer.expires_at(state->next_look());
      watch(state, generation);
    });
  }

  std::shared_ptr<State> state_;
};

// Waits, until the printer has taken nothing for the limit, for its stack to
// acknowledge `size` bytes past `start`. Only what it acknowledged is known to have
// arrived: bytes still in our send queue are lost if the printer resets. The count
// is looked at before any error, because a printer that took every byte and then
// reset the connection has the job, and calling that a failure would print it again
// on the next attempt.
asio::awaitable<Attempt> acknowledged(LimitedSocket& limited, std::uint64_t start, std::size_t size,
                                      bool shut_down) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::duration_cast<Clock::duration>(first_look);
  for (;;) {
    const auto seen = confirmed(limited.socket().native_handle());
    if (!seen) {
      if (!shut_down) co_return limited.abort(Failure::Offline);
      co_return Attempt{};
    }
    if (seen->acknowledged - start >= size) co_return Attempt{};
    if (seen->over || !shut_down) co_return limited.abort(Failure::Offline);
    limited.saw(seen->acknowledged);
    if (limited.idle().passed()) co_return limited.abort(Failure::TimedOut);
    timer.expires_at(std::min(limited.idle().until(), Clock::now() + pause));
    co_await timer.async_wait(no_throw);
    pause = std::min<Clock::duration>(pause * 2, last_look);
  }
}

}  // namespace

asio::awaitable<Attempt> send_network(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> data,
                                      runtime::BlockingPool& pool, const NetworkLimits& limits) {
  const auto connect_deadline = Clock::now() + limits.connect;

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    // A named function object: g++ 12 destroys a lambda temporary of a co_await
    // expression twice when it owns a string.
    auto look_up = [host, port] { return runtime::lookup(host, port); };
    auto resolved = co_await runtime::blocking_until(pool, connect_deadline, std::move(look_up));
    if (!resolved) co_return std::unexpected(Failure::TimedOut);
    if (!*resolved || !**resolved) co_return std::unexpected(Failure::Offline);
    endpoints = std::move(***resolved);
  }
  if (endpoints.empty()) co_return std::unexpected(Failure::Offline);

  LimitedSocket limited(co_await asio::this_coro::executor);
  limited.limit_until(connect_deadline);
  auto& socket = limited.socket();
  bool connected = false;
  // The addresses in the order given, until one accepts.
  for (const auto& endpoint : endpoints) {
    if (limited.expired()) break;
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(endpoint, no_throw);
    if (!ec) {
      connected = true;
      break;
    }
  }
  if (!connected) co_return std::unexpected(limited.expired() ? Failure::TimedOut : Failure::Offline);

  // The printer's acknowledged count, not the bytes handed to our kernel, tells that
  // it takes the job: the limit runs from the last byte it took. The count already
  // holds the SYN: the data is measured from here.
  const auto start = confirmed(socket.native_handle());
  limited.limit_idle(limits.write, start ? start->acknowledged : 0);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), no_throw);
  if (write_ec) co_return limited.abort(limited.expired() ? Failure::TimedOut : Failure::Offline);
  // From here the count is looked at often enough without the timer.
  limited.unlimit();
  // The half-close tells the printer that the job is complete.
  boost::system::error_code shutdown_ec;
  socket.shutdown(tcp::socket::shutdown_send, shutdown_ec);
  if (data.empty() || !start) {
    // Nothing to wait for, or a kernel that does not count: handed over is all we know.
    if (shutdown_ec) co_return limited.abort(Failure::Offline);
    co_return Attempt{};
  }
  co_return co_await acknowledged(limited, start->acknowledged, data.size(), !shutdown_ec);
}

}  // namespace bridge::printer::detail

#include "bridge/terminal/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bridge::terminal {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

Session::Session(Strand strand, tcp::socket socket, frame::Framing framing)
    : strand_(std::move(strand)), socket_(std::move(socket)), timer_(strand_), framing_(framing) {}

asio::awaitable<std::expected<std::unique_ptr<Session>, Failure>> Session::connect(tcp::endpoint endpoint,
                                                                                    frame::Framing framing,
                                                                                    std::chrono::milliseconds limit) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  tcp::socket socket(strand);
  asio::steady_timer timer(strand);
  timer.expires_after(limit);
  auto [order, connect_ec, timer_ec] =
      co_await make_parallel_group(socket.async_connect(endpoint, asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (order[0] == 1) co_return std::unexpected(Failure::unreachable(Detail::ConnectTimeout));
  if (connect_ec) co_return std::unexpected(Failure::unreachable(connect_detail(connect_ec)));

  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);  // frames are small and a terminal waits for each; best effort
  socket.non_blocking(true, ec);  // recv looks at what has arrived without ever blocking a thread
  if (ec) co_return std::unexpected(Failure::unreachable(Detail::Io));
  co_return std::make_unique<Session>(std::move(strand), std::move(socket), framing);
}

asio::awaitable<std::expected<void, Failure>> Session::send(std::span<const std::uint8_t> bytes,
                                                         std::chrono::milliseconds limit) {
  if (broken_) co_return std::unexpected(*broken_);
  timer_.expires_after(limit);
  auto [order, ec, written, timer_ec] =
      co_await make_parallel_group(asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), asio::deferred),
                                   timer_.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)written;
  (void)timer_ec;
  // A write that finished just as the timer fired counts as done.
  if (ec == asio::error::operation_aborted) co_return std::unexpected(Failure::timed_out());
  if (ec) co_return std::unexpected(fail_link(Failure::closed(stream_detail(ec))));
  co_return std::expected<void, Failure>{};
}

Failure Session::fail_link(Failure why) {
  broken_ = why;
  return why;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, Failure>> Session::recv(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto len = frame::frame_len(buffer_, framing_);
    if (!len) co_return std::unexpected(frame_failure(len.error()));
    if (*len > 0) {
      std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*len));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*len));
      co_return frame;
    }

    // First take what has already arrived. The reactor may have used up the readiness
    // signal of an end of stream on an earlier read, and would then never report it to
    // a later asynchronous read: asking the socket directly always sees it.
    boost::system::error_code read_ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk_), read_ec);
    // A link that failed is never waited on again; what the terminal sent before it
    // failed is still taken and handed out.
    if (broken_ && (read_ec || n == 0)) co_return std::unexpected(*broken_);
    if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
      // Past the deadline nothing more is waited for, though what had arrived was still
      // taken: a time limit of 0 asks for what is there already.
      if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(Failure::timed_out());
      timer_.expires_at(deadline);
      auto [order, ec, got, timer_ec] =
          co_await make_parallel_group(socket_.async_read_some(asio::buffer(chunk_), asio::deferred),
                                       timer_.async_wait(asio::deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)timer_ec;
      // A read that completed just as the timer fired still delivered its bytes: they
      // are kept, and the check at the top of the loop decides.
      if (ec == asio::error::operation_aborted) co_return std::unexpected(Failure::timed_out());
      read_ec = ec;
      n = got;
    }
    if (read_ec) co_return std::unexpected(fail_link(Failure::closed(stream_detail(read_ec))));
    if (n == 0) co_return std::unexpected(fail_link(Failure::closed(Detail::Eof)));
    buffer_.insert(buffer_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace bridge::terminal

#pragma once
// One open TCP link to a payment terminal, with the bytes received from it that no
// frame has taken yet.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "bridge/terminal/failure.hpp"
#include "bridge/terminal/frame.hpp"

namespace bridge::terminal {

class Session {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Connects to `endpoint` within `limit`, measured from the start of the connect.
  // Failures: "terminal_unreachable" with "connect_timeout", "refused", "no_route" or "io".
  static boost::asio::awaitable<std::expected<std::unique_ptr<Session>, Failure>> connect(
      boost::asio::ip::tcp::endpoint endpoint, frame::Framing framing, std::chrono::milliseconds limit);

  // Writes every byte, or fails with "timeout" when the terminal has not taken them
  // all within `limit`.
  boost::asio::awaitable<std::expected<void, Failure>> send(std::span<const std::uint8_t> bytes,
                                                         std::chrono::milliseconds limit);

  // The next complete frame: from the buffer when one is there already, otherwise
  // after reading until one is, or until `limit` has passed since the call. Bytes
  // that do not make a frame yet stay buffered for the next call. Once the link has
  // failed, what had already arrived is still handed out, then the failure.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Failure>> recv(std::chrono::milliseconds limit);

  Session(Strand strand, boost::asio::ip::tcp::socket socket, frame::Framing framing);

 private:
  // Marks the link as failed for good and gives the failure.
  Failure fail_link(Failure why);

  // The link's socket and timer complete on their own strand, so a read and the timer
  // that cancels it never run at the same time on two threads of the run time.
  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::vector<std::uint8_t> buffer_;
  // How the link failed, once it has: a socket that failed is never waited on again
  // (its readiness signal was already used up, so a wait could last for ever), and
  // every later send or recv gives this at once.
  std::optional<Failure> broken_;
  std::array<std::uint8_t, 4096> chunk_;  // one read takes at most this many bytes
  frame::Framing framing_;
};

}  // namespace bridge::terminal

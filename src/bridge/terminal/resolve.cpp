/*
 * Turns the page's host and port into TCP endpoints: a host containing a NUL is refused at once,
 * an IP literal becomes one endpoint with no look-up, and any other name is looked up through
 * runtime::lookup on a blocking worker of the pool.
 */
#include "bridge/terminal/resolve.hpp"

#include "bridge/runtime/lookup.hpp"
#include "bridge/runtime/runtime.hpp"

namespace bridge::terminal {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::expected<std::vector<tcp::endpoint>, Failure>> resolve(std::string host, std::uint16_t port,
                                                                            runtime::BlockingPool& pool) {
  const auto dns = Failure::unreachable(Detail::Dns);
  if (host.find('\0') != std::string::npos) co_return std::unexpected(dns);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  // make_address parses IPv4 and IPv6 literals, so such a host yields exactly one endpoint without
  // touching the pool.
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  // Named rather than a temporary inside the co_await: g++ 12 destroys some temporaries
  // of a co_await expression twice.
  auto look_up = [host = std::move(host), port] { return runtime::lookup(host, port); };
  auto looked = co_await runtime::blocking(pool, look_up);
  // Either level failing, the blocking call or the look-up it ran, gives the same "dns" failure.
  if (!looked || !*looked) co_return std::unexpected(dns);
  co_return std::move(**looked);
}

}  // namespace bridge::terminal

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bridge/printer/until.hpp"
#include "bridge/printer/ways.hpp"

namespace bridge::printer::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr auto connect_limit = 3s;
constexpr auto write_limit = 10s;

// The system's name resolution; nothing when it fails.
std::optional<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// The addresses in the order given, until one accepts.
asio::awaitable<bool> connect_first(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  try {
    for (const auto& endpoint : endpoints) {
      boost::system::error_code ignored;
      socket.close(ignored);
      auto [ec] = co_await socket.async_connect(endpoint, no_throw);
      if (!ec) co_return true;
    }
  } catch (const std::exception&) {
    // Cancelled by the time limit.
  }
  co_return false;
}

// All bytes, then the half-close that tells the printer the job is complete.
asio::awaitable<bool> write_all(tcp::socket& socket, std::span<const std::uint8_t> data) {
  try {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), no_throw);
    if (ec) co_return false;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return !ec;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

asio::awaitable<Attempt> send_network(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> data,
                                      runtime::BlockingPool& pool) {
  const auto connect_deadline = Clock::now() + connect_limit;

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    // A named function object: g++ 12 destroys a lambda temporary of a co_await
    // expression twice when it owns a string.
    auto look_up = [host, port] { return resolve(host, port); };
    auto resolved = co_await blocking_until(pool, connect_deadline, std::move(look_up));
    if (!resolved) co_return std::unexpected(timed_out);
    if (!*resolved || !**resolved) co_return std::unexpected(offline);
    endpoints = std::move(***resolved);
  }
  if (endpoints.empty()) co_return std::unexpected(offline);

  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await (connect_first(socket, endpoints) || sleep_until(connect_deadline));
  if (connected.index() != 0) co_return std::unexpected(timed_out);
  if (!std::get<0>(connected)) co_return std::unexpected(offline);

  const auto write_deadline = Clock::now() + write_limit;
  auto written = co_await (write_all(socket, data) || sleep_until(write_deadline));
  if (written.index() != 0) co_return std::unexpected(timed_out);
  if (!std::get<0>(written)) co_return std::unexpected(offline);
  co_return Attempt{};
}

}  // namespace bridge::printer::detail

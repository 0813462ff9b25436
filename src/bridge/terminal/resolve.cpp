#include "bridge/terminal/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "bridge/runtime/runtime.hpp"

namespace bridge::terminal {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<std::vector<tcp::endpoint>> lookup(const std::string& host, std::uint16_t port) {
  // The resolver reads a C string: a name with a NUL in it would be cut short there
  // and name some other host.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);

  std::vector<tcp::endpoint> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sa.sin_addr, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
      out.emplace_back(asio::ip::address_v6(bytes, sa.sin6_scope_id), port);
    }
  }
  return out;
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, Fail>> resolve(std::string host, std::uint16_t port,
                                                                         runtime::BlockingPool& pool) {
  const Fail dns{"terminal_unreachable", "dns"};
  if (host.find('\0') != std::string::npos) co_return std::unexpected(dns);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  // Named rather than a temporary inside the co_await: g++ 12 destroys some temporaries
  // of a co_await expression twice.
  auto look_up = [host = std::move(host), port] { return lookup(host, port); };
  auto looked = co_await runtime::blocking(pool, look_up);
  if (!looked || !*looked) co_return std::unexpected(dns);
  co_return std::move(**looked);
}

}  // namespace bridge::terminal

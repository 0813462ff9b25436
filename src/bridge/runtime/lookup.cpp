/*
 * Resolves a host name with getaddrinfo and turns each IPv4 and IPv6 result into an Asio TCP
 * endpoint with the caller's port. The result list is freed by a unique_ptr on every return after
 * a successful look-up.
 */
#include "bridge/runtime/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace bridge::runtime {

std::optional<std::vector<boost::asio::ip::tcp::endpoint>> lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so only the name is looked up; the port is set on each endpoint below.
  // Any getaddrinfo error gives nothing.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  namespace ip = boost::asio::ip;
  std::vector<ip::tcp::endpoint> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // The length check comes before the copy, so an entry shorter than its address structure is
    // skipped, not read past its end.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sa.sin_addr, bytes.size());
      out.emplace_back(ip::address_v4(bytes), port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
      // The scope id is kept, so a link-local IPv6 address still names its interface.
      out.emplace_back(ip::address_v6(bytes, sa.sin6_scope_id), port);
    }
  }
  // Can be empty when the name resolved but gave no IPv4 or IPv6 address.
  return out;
}

}  // namespace bridge::runtime

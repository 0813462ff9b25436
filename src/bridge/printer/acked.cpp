// Kept apart from the Asio code: the kernel's tcp_info (with the acknowledged count)
// comes from <linux/tcp.h>, which clashes with the C library's <netinet/tcp.h>.
#include "bridge/printer/acked.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace bridge::printer::detail {

namespace {
// TCP_CLOSE of the kernel's connection states; its name lives in <netinet/tcp.h>.
constexpr std::uint8_t state_closed = 7;
}  // namespace

std::optional<Confirmed> confirmed(int socket) {
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return Confirmed{info.tcpi_bytes_acked, info.tcpi_state == state_closed};
}

}  // namespace bridge::printer::detail

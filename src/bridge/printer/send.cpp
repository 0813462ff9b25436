/*
 * Makes one attempt by the way the printer's kind names: a network host and port, a path, or
 * otherwise a system queue. Each way gets the same bytes and blocking pool. Only the network and
 * path ways get the time limits.
 */
#include <variant>

#include "bridge/printer/printer.hpp"
#include "bridge/printer/network.hpp"
#include "bridge/printer/path.hpp"

namespace bridge::printer {

boost::asio::awaitable<Attempt> send(const config::PrinterConfig& printer, std::span<const std::uint8_t> data,
                                     runtime::BlockingPool& pool, const NetworkLimits& limits) {
  const auto& kind = printer.kind.value;
  if (const auto* network = std::get_if<config::PrinterKind::Network>(&kind)) {
    co_return co_await detail::send_network(network->host, network->port, data, pool, limits);
  }
  if (const auto* path = std::get_if<config::PrinterKind::Path>(&kind)) {
    co_return co_await detail::send_path(path->path, data, pool, limits);
  }
  co_return co_await print_system(std::get<config::PrinterKind::System>(kind).queue, data, pool);
}

}  // namespace bridge::printer

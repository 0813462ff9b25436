// Kept apart from the runner: only callers that open real devices pull in the links.
#include "bridge/fiscal/opener.hpp"

#include <chrono>
#include <type_traits>

#include "bridge/fiscal/limits.hpp"
#include "bridge/fiscal/link/link.hpp"

namespace bridge::fiscal {

Opener opener(const FiscalConfig& config) {
  return std::visit(
      [](const auto& l) -> Opener {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, FiscalLink::Serial>) {
          return [path = l.path, baud = l.baud] {
            return link::serial::open_with(path, link::line_settings(baud, 8, 1, link::Parity::None));
          };
        } else {
          return [host = l.host, port = l.port] { return link::tcp(host, port, connect_limit); };
        }
      },
      config.link.value);
}

}  // namespace bridge::fiscal

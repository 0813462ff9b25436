#pragma once
// How far the printer's TCP stack has confirmed a connection's bytes.

#include <cstdint>
#include <optional>

namespace bridge::printer::detail {

struct Confirmed {
  // Sequence space the peer has acknowledged: the SYN and a FIN count one each, as
  // the kernel counts them, so callers measure from a value taken after connecting.
  std::uint64_t acknowledged = 0;
  // Nothing more will be acknowledged: the connection was reset or has ended.
  bool over = false;
};

// Nothing when the kernel does not tell (no TCP_INFO, or one without the count).
std::optional<Confirmed> confirmed(int socket);

}  // namespace bridge::printer::detail

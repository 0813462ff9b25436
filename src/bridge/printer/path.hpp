#pragma once
// One attempt on a path printer: the bytes appended to a file or device.

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/common/fd.hpp"
#include "bridge/printer/printer.hpp"

namespace bridge::printer::detail {

// Looks up which device the path names (on a blocking worker, within
// `limits.write`) and waits for that device's turn: one attempt at a time on each
// device, whatever path names it. The wait counts toward no limit while the attempt
// holding the device keeps it taking bytes; once that one fails for a device that
// took nothing within its limit (or did not open within it), the attempts waiting
// then fail with it, as timed out. Then opens on a blocking worker, within
// `limits.write`, creating the file with mode 0666 less the umask, and appends. A
// regular file is written there too. A device (a FIFO, a printer's character device)
// is written from the caller's executor as fast as it takes the bytes (see
// send_device).
boost::asio::awaitable<Attempt> send_path(const std::string& path, std::span<const std::uint8_t> data,
                                          runtime::BlockingPool& pool, const NetworkLimits& limits);

enum class Kind {
  file,              // a regular file or a disk: its writes end by themselves
  character_device,  // a printer's device node, a serial line
  stream,            // a FIFO, or anything else that waits for a reader
};

// Writes to a device opened non-blocking, holding no worker while it waits. Fails
// with a time-out once the device has taken no byte for `limits.write` (a serial
// line's output queue going down counts as taking bytes). A character device must
// then also have handed the bytes on (a serial line's output queue drained, a USB
// printer or a line that cannot tell its queue ready for more); an error or hang-up
// it reports meanwhile fails the attempt. One that is not a terminal (a USB printer)
// is written a small piece at a time. The descriptor is closed when the attempt ends.
boost::asio::awaitable<Attempt> send_device(Fd fd, Kind kind, std::span<const std::uint8_t> data,
                                            const NetworkLimits& limits);

}  // namespace bridge::printer::detail

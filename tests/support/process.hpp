#pragma once
// What the test process may open and what it runs; the server under test runs in it.

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

namespace testing_support {

// The soft limit of open files raised to `wanted`; false when the hard limit is lower.
bool open_files_at_least(rlim_t wanted);

// The bytes that have reached the server's established connections on `port` and
// that it has not read yet, from the kernel's table of TCP sockets.
std::size_t unread_by_server(std::uint16_t port);

// The threads of this process now; 0 when /proc cannot tell.
std::size_t thread_count();

}  // namespace testing_support

#pragma once
// What the test process may open and what it runs; the server under test runs in it.

#include <sys/resource.h>

#include <cstddef>

namespace testing_support {

// The soft limit of open files raised to `wanted`; false when the hard limit is lower.
bool open_files_at_least(rlim_t wanted);

// The threads of this process now; 0 when /proc cannot tell.
std::size_t thread_count();

}  // namespace testing_support

#pragma once
// Process start-up: the static configuration is built on a thread of its own
// with a large stack, then the shell is built and run.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "lib/context.hpp"
#include "lib/shell.hpp"

namespace bridge::app {

inline constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
// Exit status when the static configuration cannot be built (or start-up is
// otherwise stopped before the shell runs).
inline constexpr int fatal_status = 101;

using ContextBuilder = std::function<std::expected<Context, std::string>()>;
// Builds the application from the builder and the configuration and runs its
// event loop; gives the exit status.
using ShellMain = std::function<int(Builder, Context)>;

// Runs `build` on a new thread with an 8 MiB stack and waits for it. The error
// is the builder's, or says that the thread could not be started.
struct ContextError {
  bool thread_failed = false;
  std::string text;
};
std::expected<Context, ContextError> build_on_context_thread(const ContextBuilder& build);

// The start-up sequence; a configuration that cannot be built ends it with one
// line on standard error and status 101.
int start(Builder builder, const ContextBuilder& build, const ShellMain& shell);

}  // namespace bridge::app

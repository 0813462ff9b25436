#pragma once
// A CUPS scheduler of the test's own, reached through a local socket, so that the
// real `lp` and `lpstat` run against queues that the test sets up.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace testing_support {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class PrivateCups {
 public:
  // Starts cupsd and points CUPS_SERVER at it for this process and its children.
  PrivateCups();
  // Stops cupsd and restores CUPS_SERVER.
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // Empty when the scheduler runs; otherwise why it could not start.
  const std::string& failure() const { return failure_; }

  // A raw queue that delivers each job's bytes to 127.0.0.1:port. Empty on success,
  // else the reason.
  std::string add_socket_queue(const std::string& name, std::uint16_t port);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string failure_;
  std::optional<ScopedEnv> server_env_;
};

// Runs a program found on PATH with the arguments and gives its exit code, or -1.
int run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace testing_support

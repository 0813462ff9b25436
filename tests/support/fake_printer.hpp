#pragma once
// Loopback peers that stand in for network printers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/loopback.hpp"

namespace testing_support {

// One connection as the printer saw it.
struct Received {
  std::size_t connection = 0;  // in the order accepted, from 0
  std::string bytes;
  bool half_closed = false;  // the sender shut down its side after the data
  std::chrono::steady_clock::time_point last_read;  // when the printer last read a byte
};

// A listener on 127.0.0.1 that reads every connection to its end and keeps what
// came. It can start refusing (the port is bound but does not listen until
// `start_listening`), it can stop reading after accepting, and it can stall, hold
// or reset its first connections.
class FakePrinter {
 public:
  enum class Mode { Capture, AcceptButNeverRead };

  // How the printer treats one connection.
  struct Conduct {
    std::chrono::milliseconds stall{0};      // before it reads anything
    // Reads nothing until this many connections have been accepted: a sender that
    // needs the printer to read cannot finish before the others have connected.
    std::size_t hold_until_accepted = 0;
    // Resets the connection once it has read this many bytes, and acknowledged them.
    std::optional<std::size_t> reset_after;
    // Sent as soon as the connection is accepted, before anything is read, as printers
    // that report their status unasked do. A sender that closes its socket instead of
    // shutting down its side answers these bytes with a reset, so the printer sees
    // the connection reset instead of the end of the job.
    std::string says_first;
    // Reads at most `bytes` at a time and then waits `every`: a printer that prints
    // slowly behind a small buffer.
    struct Pace {
      std::size_t bytes = 0;
      std::chrono::milliseconds every{0};
    };
    std::optional<Pace> pace;
    // Reads nothing more once it has read this many bytes, until the sender ends the
    // connection: a printer that has stopped part way through a ticket.
    std::optional<std::size_t> stop_after;
  };

  // The receive buffer: the kernel's usual one, or the smallest it allows, so that
  // most of a job beyond a few KiB waits on the sender's side until the printer reads.
  enum class Window { usual, smallest };

  explicit FakePrinter(Mode mode = Mode::Capture, bool listening = true);
  // Treats its first connections as `script` says and later ones as plain captures.
  FakePrinter(std::vector<Conduct> script, Window window);
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  std::uint16_t port() const { return port_; }
  // Until this is called, connections are refused.
  void start_listening();
  // Waits until `count` connections have ended and returns them all.
  std::vector<Received> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept_loop();
  void receive(int fd, std::size_t number, Conduct conduct);

  Mode mode_;
  std::vector<Conduct> script_;
  peers::Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> readers_;
  std::vector<int> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> done_;
};

// Refused connections and a host that never answers.
using peers::closed_port;
using peers::SilentHost;

}  // namespace testing_support

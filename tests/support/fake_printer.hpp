#pragma once
// Loopback peers that stand in for network printers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One connection as the printer saw it.
struct Received {
  std::string bytes;
  bool half_closed = false;  // the sender shut down its side after the data
};

// A listener on 127.0.0.1 that reads every connection to its end and keeps what
// came. It can start refusing (the port is bound but does not listen until
// `start_listening`), and it can stop reading after accepting.
class FakePrinter {
 public:
  enum class Mode { Capture, AcceptButNeverRead };

  explicit FakePrinter(Mode mode = Mode::Capture, bool listening = true);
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

  Mode mode_;
  int listener_ = -1;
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

// A port on 127.0.0.1 where nothing listens: connections are refused.
std::uint16_t closed_port();

// A loopback listener whose accept queue is full and never served: a further
// connection attempt gets no answer at all, like a host that has gone silent.
class SilentHost {
 public:
  SilentHost();
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testing_support

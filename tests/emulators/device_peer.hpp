#pragma once
// One emulated device reachable both ways the bridge opens a device: a TCP port on
// 127.0.0.1 and the slave end of a pty pair. A thread reads whatever the bridge writes
// on either and hands it to the device. Only links come and go; the device object, and
// so its state (counters, open receipt, tare), lives on across reconnects.

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge/common/fd.hpp"
#include "peers/loopback.hpp"

namespace emulators {

using Bytes = std::vector<std::uint8_t>;

// The link that the bytes came on; the device answers through it.
class Wire {
 public:
  virtual ~Wire() = default;
  // Writes all of `bytes` (nothing once the link was dropped).
  virtual void send(std::span<const std::uint8_t> bytes) = 0;
  void send(std::string_view text) {
    send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The link is lost, as with a pulled cable: TCP closes at once (with a reset when
  // `reset`); on the pty everything further on this link is ignored and nothing is
  // answered until the bridge closes its end.
  virtual void drop(bool reset = false) = 0;
  virtual bool is_tcp() const = 0;
  // On the pty: waits until the bridge has set up the line it opened (the line's
  // settings are no longer those of the fresh pty), at most `limit`; bytes sent
  // before that could be taken by a line discipline still half set up. At once on TCP.
  virtual void await_line_setup(std::chrono::milliseconds limit) = 0;
  // Dropped, or the bridge went away (a write to it failed).
  virtual bool gone() const = 0;
};

// What an emulator implements. Called on the peer's thread with the peer's lock held.
class Device {
 public:
  virtual ~Device() = default;
  // A new link: TCP accepted, or the pty slave opened again. A test that opens the
  // slave itself (to read its line settings) while the bridge holds it starts no link.
  virtual void on_open(Wire&) {}
  // Bytes as they arrived, in the pieces they arrived in: the device does its own
  // framing.
  virtual void on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) = 0;
};

class DevicePeer {
 public:
  // `device` must outlive the peer.
  explicit DevicePeer(Device& device);
  ~DevicePeer();
  DevicePeer(const DevicePeer&) = delete;
  DevicePeer& operator=(const DevicePeer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  const std::string& pty_path() const { return pty_path_; }
  int links_opened() const;
  // Links the bridge holds open now: accepted sockets not yet closed, the pty slave
  // while it is open.
  int links_open() const;

  struct Links {
    int opened;  // as links_opened()
    int open;    // as links_open()
  };
  // Blocks until `done(links)` holds and gives true, or false once `limit` passed.
  // `done` runs under the peer's lock, at once and again after each round of what
  // the bridge did (links opened or closed, input handed to the device), so it may
  // look at the device as well: a test waits on what the device saw, not a guess of
  // how long that takes.
  template <class F>
  bool wait_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(Links{opened_, open_now_}); });
  }

  // Runs `fn` under the peer's lock, so the test sees or changes the device between
  // two pieces of input, never in the middle of one.
  template <class F>
  auto with_device(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn();
  }

 private:
  struct Link;
  void run();

  Device& device_;
  peers::Listener listener_;
  bridge::Fd master_;
  termios fresh_{};  // the pty's settings before the bridge opened it
  std::string pty_path_;
  bridge::Fd watch_;  // inotify on the slave's path
  bridge::Fd stop_read_, stop_write_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  int open_now_ = 0;
  std::thread thread_;
};

}  // namespace emulators

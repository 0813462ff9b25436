#pragma once
// A FIFO as a path printer's device, read (or not) by the test: a printer that has
// stopped taking paper looks the same to the bridge.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {

class Fifo {
 public:
  explicit Fifo(std::filesystem::path path);  // made with mode 0600, removed with the directory
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool ok() const { return made_; }
  const std::filesystem::path& path() const { return path_; }

  // Opens the reading end and reads nothing: writers get past their open and then
  // wait once the pipe is full.
  bool open_reader();
  // Whether the pipe holds as much as it can: a writer then waits for the reader.
  // Reads nothing.
  bool full() const;
  // Closes the reading end: a writer still writing then meets a pipe with no
  // reader, as when a device goes away in the middle of a ticket.
  void close_reader();
  // Makes the pipe hold at most `bytes` (rounded up to a page, as the kernel does),
  // as little as a printer's buffer. The reader must be open.
  bool hold_at_most(std::size_t bytes);
  // Fills the pipe with bytes of the test's own (the reader must be open), so that
  // every later writer waits at once.
  bool fill();

  struct Taken {
    std::string bytes;
    bool writers_open = false;  // false once every writer has closed its end
  };
  // What the pipe holds now, without waiting.
  Taken take();

  // At most `size` bytes of what the pipe holds now, without waiting: a reader as
  // slow as a printer.
  std::string take_some(std::size_t size);

  // Reads and drops what arrives, opening the reader first if needed, until
  // `done()`: a writer that is stuck in the device gets through, so a test that has
  // already failed ends instead of hanging.
  void drain_until(const std::function<bool()>& done);

 private:
  std::filesystem::path path_;
  bool made_ = false;
  int reader_ = -1;
};

}  // namespace testing_support

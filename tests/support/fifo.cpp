/*
 * This wraps a named pipe, created with mode 0600 at construction, for tests that write into a
 * FIFO. The test side opens the read end without blocking, can shrink the pipe or fill it so a
 * writer blocks, and reads back what writers sent. made_ records whether the FIFO was created. One
 * read descriptor is opened once and kept until close_reader or destruction.
 */
#include "support/fifo.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace testing_support {

Fifo::Fifo(std::filesystem::path path) : path_(std::move(path)) { made_ = ::mkfifo(path_.c_str(), 0600) == 0; }

Fifo::~Fifo() {
  if (reader_ >= 0) ::close(reader_);
}

bool Fifo::open_reader() {
  // O_NONBLOCK lets the read end open before any writer exists, and makes an empty read return
  // EAGAIN instead of waiting.
  if (reader_ < 0) reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return reader_ >= 0;
}

bool Fifo::full() const {
  if (reader_ < 0) return false;
  int held = 0;
  const int capacity = ::fcntl(reader_, F_GETPIPE_SZ);
  // The pipe is full when the bytes queued, from FIONREAD, reach its capacity, from F_GETPIPE_SZ.
  return capacity > 0 && ::ioctl(reader_, FIONREAD, &held) == 0 && held >= capacity;
}

void Fifo::close_reader() {
  if (reader_ >= 0) ::close(reader_);
  reader_ = -1;
}

bool Fifo::hold_at_most(std::size_t bytes) {
  // The kernel may round the requested size up, so this sets a lower bound on what the pipe can
  // buffer.
  return reader_ >= 0 && ::fcntl(reader_, F_SETPIPE_SZ, static_cast<int>(bytes)) >= 0;
}

bool Fifo::fill() {
  if (reader_ < 0) return false;
  // This temporary writer opens only because the read end is already open; a non-blocking write
  // open fails when no reader exists.
  const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) return false;
  const std::vector<char> block(4096, '#');
  bool full = false;
  for (;;) {
    const ssize_t n = ::write(writer, block.data(), block.size());
    if (n > 0) continue;
    // Writing stops at the first failure. Only EAGAIN means the pipe is full; any other error
    // returns false.
    full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    break;
  }
  ::close(writer);
  return full;
}

Fifo::Taken Fifo::take() {
  Taken taken;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(reader_, block, sizeof block);
    if (n > 0) {
      taken.bytes.append(block, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty but writers still hold it open; a read of 0 means every
    // writer has closed.
    taken.writers_open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return taken;
  }
}

std::string Fifo::take_some(std::size_t size) {
  std::string bytes(size, '\0');
  ssize_t n = -1;
  do {
    n = ::read(reader_, bytes.data(), size);
  } while (n < 0 && errno == EINTR);
  // A failed or empty read gives an empty string.
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// Reading every 10 ms keeps writers from blocking on a full pipe until done returns true.
void Fifo::drain_until(const std::function<bool()>& done) {
  if (!open_reader()) return;
  while (!done()) {
    pollfd p{reader_, POLLIN, 0};
    ::poll(&p, 1, 10);
    take();
  }
}

}  // namespace testing_support

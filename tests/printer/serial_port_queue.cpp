/*
 * Defines ioctl for the whole test program. For TIOCOUTQ on the one registered descriptor, it
 * answers from two shared atomics, and every other call goes straight to the kernel.
 * SerialPortQueue writes these atomics.
 */
#include "serial_port_queue.hpp"

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace {

constexpr int unreadable = -1;

std::atomic<int> queue_fd{-1};
std::atomic<int> queue_length{0};

}  // namespace

// Every ioctl of the program comes here, the code under test's included.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  // Without the fd >= 0 check, fd -1 would match queue_fd while no queue is set.
  if (request == TIOCOUTQ && fd >= 0 && fd == queue_fd.load()) {
    const int queued = queue_length.load();
    // The length is set to unreadable only by fail().
    if (queued == unreadable) {
      errno = ENOTTY;
      return -1;
    }
    *static_cast<int*>(arg) = queued;
    return 0;
  }
  // It calls the kernel directly, since the C library's ioctl is replaced by this one.
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

namespace printer_test {

// The length is stored before the descriptor, so a concurrent ioctl never pairs this descriptor
// with an old length.
SerialPortQueue::SerialPortQueue(int fd, int queued) {
  queue_length = queued;
  queue_fd = fd;
}

SerialPortQueue::~SerialPortQueue() { queue_fd = -1; }

void SerialPortQueue::set(int queued) { queue_length = queued; }

void SerialPortQueue::fail() { queue_length = unreadable; }

}  // namespace printer_test

#pragma once
// A serial port's output queue, as its driver reports it through TIOCOUTQ: what is
// still to go out on the wire. A pty always reports an empty queue, so a test that
// needs a line draining slowly sets the queue here. The test program defines ioctl
// itself, which the code under test then calls in place of the C library's: while a
// queue is set up, TIOCOUTQ on its descriptor answers from it, and every other call
// goes to the kernel unchanged.

namespace printer_test {

class SerialPortQueue {
 public:
  // TIOCOUTQ on `fd` answers `queued` until changed; one at a time.
  SerialPortQueue(int fd, int queued);
  ~SerialPortQueue();
  SerialPortQueue(const SerialPortQueue&) = delete;
  SerialPortQueue& operator=(const SerialPortQueue&) = delete;

  void set(int queued);
  // From now on TIOCOUTQ fails, as on a driver that cannot tell.
  void fail();
};

}  // namespace printer_test

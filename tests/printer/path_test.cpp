#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/common/fd.hpp"
#include "bridge/printer/path.hpp"
#include "printer_fixture.hpp"
#include "serial_port_queue.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace printer_test;
using testing_support::Fifo;

// What a device's reader takes, on a thread of its own: `take` every `pace` until
// the sends are done, then once more for what came last.
class Reader {
 public:
  Reader(std::function<std::string()> take, std::chrono::milliseconds pace)
      : thread_([this, take = std::move(take), pace] {
          while (!ended_) {
            got_ += take();
            std::this_thread::sleep_for(pace);
          }
          got_ += take();
        }) {}
  ~Reader() { stop(); }
  // Everything taken.
  const std::string& stop() {
    ended_ = true;
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  std::atomic<bool> ended_ = false;
  std::string got_;
  std::thread thread_;
};

std::string content(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PathPrinter, CreatesTheFileThenAppends) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "lp0";
  Sender sender;
  const mode_t old_mask = ::umask(027);
  auto first = sender.send(path(file.string()), bytes(std::string("one\0", 4)));
  ::umask(old_mask);
  EXPECT_EQ(first.result, 1u);
  EXPECT_EQ(content(file), std::string("one\0", 4));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the file-creation mask

  EXPECT_EQ(sender.send(path(file.string()), bytes("two")).result, 1u);
  EXPECT_EQ(content(file), std::string("one\0two", 7));
}

TEST(PathPrinter, ExistingContentIsKept) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "journal";
  std::ofstream(file) << "earlier\n";
  Sender sender;
  EXPECT_EQ(sender.send(path(file.string()), bytes("later")).result, 1u);
  EXPECT_EQ(content(file), "earlier\nlater");
}

TEST(PathPrinter, FailuresAreOffline) {
  testing_support::TempDir dir;
  const auto no_dir = (dir.path() / "missing" / "lp0").string();
  const auto a_dir = dir.path().string();
  Sender sender;
  for (const auto& p : {no_dir, a_dir}) {
    auto out = sender.send(path(p), bytes("x"), {10ms});
    EXPECT_EQ(out.result, std::unexpected(Failure::Offline)) << p;
  }
  EXPECT_FALSE(std::filesystem::exists(no_dir));
}

TEST(PathPrinter, DeviceThatRefusesWritesIsOffline) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Sender sender;
  EXPECT_EQ(sender.send(path("/dev/full"), bytes("x")).result, std::unexpected(Failure::Offline));
}

// A device that takes every byte at once and that the kernel cannot watch for
// readiness.
TEST(PathPrinter, DeviceThatTakesEverythingSucceeds) {
  if (!std::filesystem::exists("/dev/null")) GTEST_SKIP() << "no /dev/null here";
  Sender sender;
  std::vector<std::uint8_t> data(1 << 20, 0x1b);
  const auto out = sender.send(path("/dev/null"), data);
  EXPECT_EQ(out.result, 1u);
}

// A send that must end by itself within `bound`; nothing when it does not. The
// FIFO is then drained until the send ends, so that a writer stuck in the device
// fails the test instead of hanging it.
std::optional<Outcome> send_within(Sender& sender, Fifo& fifo, std::span<const std::uint8_t> data,
                                   std::vector<std::chrono::milliseconds> delays,
                                   bridge::printer::NetworkLimits limits, std::chrono::seconds bound) {
  const auto start = std::chrono::steady_clock::now();
  auto sent = boost::asio::co_spawn(sender.runtime.executor(),
                                    bridge::printer::send_with_retry(path(fifo.path().string()), data,
                                                                     std::move(delays), sender.runtime.blocking(),
                                                                     limits),
                                    boost::asio::use_future);
  if (sent.wait_for(bound) == std::future_status::ready) {
    return Outcome{sent.get(), std::chrono::steady_clock::now() - start};
  }
  fifo.drain_until([&] { return sent.wait_for(0s) == std::future_status::ready; });
  return std::nullopt;
}

// A device that nobody reads fails each attempt at once, long before the limit,
// and no attempt stays behind waiting for a reader.
TEST(PathPrinter, DeviceNobodyReadsIsOfflineAtOnce) {
  testing_support::TempDir dir;
  Fifo fifo(dir.path() / "lp0");
  ASSERT_TRUE(fifo.ok());
  Sender sender;
  bridge::printer::NetworkLimits limits;
  limits.write = 1h;
  const auto data = bytes("ticket");
  const auto out = send_within(sender, fifo, data, {10ms, 10ms}, limits, 30s);
  ASSERT_TRUE(out) << "an attempt waited for a reader";
  EXPECT_EQ(out->result, std::unexpected(Failure::Offline));
  ASSERT_TRUE(fifo.open_reader());
  EXPECT_EQ(fifo.take().bytes, "");
}

// A device that has stopped reading: every attempt ends at the limit, and with it
// its descriptor, so nothing is left to write the rest of a copy later. What the
// device took before it stopped is the start of the ticket, once.
TEST(PathPrinter, DeviceThatStopsReadingTimesOutAtTheLimit) {
  testing_support::TempDir dir;
  Fifo fifo(dir.path() / "lp0");
  ASSERT_TRUE(fifo.ok() && fifo.open_reader());
  Sender sender;
  bridge::printer::NetworkLimits limits;
  limits.write = 300ms;
  std::string ticket(1 << 20, '\0');  // more than any pipe holds
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<char>('a' + i % 23);
  const auto data = bytes(ticket);
  const auto out = send_within(sender, fifo, data, {20ms, 20ms}, limits, 60s);
  ASSERT_TRUE(out) << "an attempt waited past its limit";
  EXPECT_EQ(out->result, std::unexpected(Failure::TimedOut));
  EXPECT_GE(out->took, 3 * limits.write);  // each attempt waited for the device until its limit

  const auto taken = fifo.take();
  EXPECT_FALSE(taken.writers_open);
  EXPECT_FALSE(taken.bytes.empty());
  EXPECT_LT(taken.bytes.size(), ticket.size());
  EXPECT_EQ(taken.bytes, ticket.substr(0, taken.bytes.size()));
}

// A device whose reader goes away while a ticket is half written fails that attempt;
// the write meets a pipe with no reader, which must not end the program.
TEST(PathPrinter, DeviceThatGoesAwayMidTicketIsOffline) {
  testing_support::TempDir dir;
  Fifo fifo(dir.path() / "lp0");
  ASSERT_TRUE(fifo.ok() && fifo.open_reader());
  Sender sender;
  bridge::printer::NetworkLimits limits;
  limits.write = 1h;
  const std::string ticket(1 << 20, 'x');  // more than any pipe holds
  const auto data = bytes(ticket);
  auto sent = boost::asio::co_spawn(sender.runtime.executor(),
                                    bridge::printer::send_with_retry(path(fifo.path().string()), data, {},
                                                                     sender.runtime.blocking(), limits),
                                    boost::asio::use_future);
  // The writer waits once it has filled the pipe; then the device goes.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!fifo.full() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  fifo.close_reader();
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(sent.get(), std::unexpected(Failure::Offline));
}

// A reader as slow as a printer behind a small buffer (the pipe holds one page),
// that needs half as long again as the write limit for the whole ticket (longer on a
// busy machine): it is never cut off, and gets all of it, once, in order.
TEST(PathPrinter, DeviceThatReadsSlowlyGetsEverything) {
  testing_support::TempDir dir;
  Fifo fifo(dir.path() / "lp0");
  ASSERT_TRUE(fifo.ok() && fifo.open_reader() && fifo.hold_at_most(4096));
  Sender sender;
  bridge::printer::NetworkLimits limits;
  limits.write = 1s;
  std::string ticket(48'000, '\0');  // at 512 bytes each 16 ms, at least 1.5 s
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<char>(i * 7 % 251);
  const auto data = bytes(ticket);
  // 512 bytes each 16 ms, and what is left once the send is done.
  std::atomic<bool> sending = true;
  Reader reader([&] { return sending ? fifo.take_some(512) : fifo.take().bytes; }, 16ms);
  const auto out = sender.send(path(fifo.path().string()), data, {20ms, 20ms}, limits);
  sending = false;
  const std::string got = reader.stop();
  EXPECT_EQ(out.result, 1u);
  EXPECT_EQ(got.size(), ticket.size());
  EXPECT_TRUE(got == ticket);
}

// A character device that fails after it has taken the last bytes (a USB printer
// unplugged before it has sent them on) has not printed the ticket. A FIFO stands in
// for the device: filled exactly by the ticket, then its reader goes without
// reading, and the wait for the device wakes on the error. Handed over as the FIFO
// it is, the same ticket is ok: a pipe's reader had every byte the moment it could
// read them, and failing it would print the ticket twice.
TEST(PathPrinter, DeviceThatFailsBeforeHandingOnTheLastBytesIsOffline) {
  using bridge::printer::detail::Kind;
  struct Case {
    const char* name;
    Kind kind;
    bridge::printer::Attempt expected;
  };
  const Case cases[] = {{"printer's device", Kind::character_device, std::unexpected(Failure::Offline)},
                        {"pipe", Kind::stream, bridge::printer::Attempt{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    Fifo fifo(dir.path() / "lp0");
    ASSERT_TRUE(fifo.ok() && fifo.open_reader() && fifo.hold_at_most(4096));
    bridge::Fd device(::open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(device);
    const std::string ticket(4096, 'x');
    const auto data = bytes(ticket);
    bridge::printer::NetworkLimits limits;
    limits.write = 30s;
    Sender sender;
    auto sent = boost::asio::co_spawn(sender.runtime.executor(),
                                      bridge::printer::detail::send_device(std::move(device), c.kind, data, limits),
                                      boost::asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!fifo.full() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fifo.full());
    fifo.close_reader();
    ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sent.get(), c.expected);
  }
}

// A USB printer's device takes each write() as one transfer and is ready for more only
// when the printer has taken all of it, so a large write is a long silence from a slow
// printer. Its stand-in keeps each write() whole as one message (a sequenced-packet
// socket), and its reader records their sizes: a printer's device gets small pieces,
// while a pipe, which shows its progress byte by byte, still gets writes as large as
// it takes. Either way the ticket arrives whole and in order.
TEST(PathPrinter, UsbPrinterIsWrittenInSmallPieces) {
  using bridge::printer::detail::Kind;
  struct Case {
    const char* name;
    Kind kind;
    bool small_pieces;
  };
  const Case cases[] = {{"printer's device", Kind::character_device, true}, {"pipe", Kind::stream, false}};
  std::string ticket(20'000, '\0');
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<char>(i * 7 % 251);
  const auto data = bytes(ticket);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    bridge::Fd device(ends[0]);
    bridge::Fd printer(ends[1]);
    ASSERT_EQ(::fcntl(device.get(), F_SETFL, O_NONBLOCK), 0);
    std::string got;
    std::vector<std::size_t> writes;
    std::thread reader([&] {
      std::vector<char> block(1 << 16);
      for (;;) {
        const ssize_t n = ::recv(printer.get(), block.data(), block.size(), MSG_TRUNC);
        if (n <= 0) break;  // the attempt closed its end
        writes.push_back(static_cast<std::size_t>(n));
        got.append(block.data(), std::min(static_cast<std::size_t>(n), block.size()));
      }
    });
    bridge::printer::NetworkLimits limits;
    limits.write = 30s;
    Sender sender;
    auto sent = boost::asio::co_spawn(sender.runtime.executor(),
                                      bridge::printer::detail::send_device(std::move(device), c.kind, data, limits),
                                      boost::asio::use_future);
    const bool ended = sent.wait_for(30s) == std::future_status::ready;
    if (!ended) ::shutdown(printer.get(), SHUT_RDWR);  // lets the reader go, so the test fails instead of hanging
    reader.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(sent.get(), bridge::printer::Attempt{});
    EXPECT_TRUE(got == ticket);
    ASSERT_FALSE(writes.empty());
    const auto largest = *std::max_element(writes.begin(), writes.end());
    if (c.small_pieces) {
      EXPECT_LE(largest, 512u);
    } else {
      EXPECT_GT(largest, 512u);
    }
  }
}

// A serial line whose far end, the master of a pty, stands for the printer. Raw, as
// a printer's line is set up: bytes go out as they are.
class SerialLine {
 public:
  SerialLine() {
    printer_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (printer_ < 0 || ::grantpt(printer_) != 0 || ::unlockpt(printer_) != 0) return;
    path_ = ::ptsname(printer_);
    held_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (held_ < 0 || ::tcgetattr(held_, &tio) != 0) return;
    ::cfmakeraw(&tio);
    ok_ = ::tcsetattr(held_, TCSANOW, &tio) == 0;
  }
  ~SerialLine() {
    if (held_ >= 0) ::close(held_);
    if (printer_ >= 0) ::close(printer_);
  }
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // What the printer has received, without waiting.
  std::string take() {
    std::string got;
    char block[4096];
    for (pollfd p{printer_, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
      const ssize_t n = ::read(printer_, block, sizeof block);
      if (n <= 0) break;
      got.append(block, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int printer_ = -1;
  int held_ = -1;  // the line stays open between jobs, as a printer's port does
  std::string path_;
  bool ok_ = false;
};

// A printer on a serial line, here a pty whose other end stands for the printer. One
// that takes every byte is answered ok with the ticket whole; one that has stopped
// reading fails each attempt at the limit, and no attempt stays behind writing.
TEST(PathPrinter, SerialLinePrinter) {
  SerialLine line;
  ASSERT_TRUE(line.ok());
  const auto take = [&] { return line.take(); };
  Sender sender;
  bridge::printer::NetworkLimits limits;

  std::string ticket(200'000, '\0');
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<char>(i * 7 % 251);
  {
    SCOPED_TRACE("reading");
    Reader reader(take, 1ms);
    limits.write = 60s;
    const auto data = bytes(ticket);
    const auto out = sender.send(path(line.path()), data, {}, limits);
    const std::string got = reader.stop();
    EXPECT_EQ(out.result, 1u);
    EXPECT_EQ(got.size(), ticket.size());
    EXPECT_TRUE(got == ticket);
  }
  {
    SCOPED_TRACE("not reading");
    limits.write = 300ms;
    // Named: the send reads it after this statement, until its future is ready.
    const auto data = bytes(ticket);
    auto sent = boost::asio::co_spawn(sender.runtime.executor(),
                                      bridge::printer::send_with_retry(path(line.path()), data, {20ms, 20ms},
                                                                       sender.runtime.blocking(), limits),
                                      boost::asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    const bool ended = sent.wait_for(60s) == std::future_status::ready;
    if (!ended) {
      // Let a writer stuck in the line through, so the test fails instead of hanging.
      while (sent.wait_for(10ms) != std::future_status::ready) take();
    }
    ASSERT_TRUE(ended) << "an attempt waited past its limit";
    EXPECT_EQ(sent.get(), std::unexpected(Failure::TimedOut));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * limits.write);
  }
}

// A slow serial line (2400 baud: 240 bytes a second) says it can take more only once
// its output queue is down to a low mark, some 16 s after a write filled it. Here a
// pty that the printer does not read stands for the line, its queue as a serial
// port's driver reports it set by the test: for half as long again as the limit the
// printer takes 200 bytes a second and the line never says it can take more, then
// the printer takes the rest at once. Only a queue seen going down keeps the attempt on;
// one that stays put, or that the driver cannot tell, ends it at the limit as before.
TEST(PathPrinter, SlowSerialLineIsNotCutOffWhileItsQueueGoesDown) {
  using bridge::printer::detail::Kind;
  enum class Queue { going_down, held, unreadable };
  struct Case {
    const char* name;
    Queue queue;
    bridge::printer::Attempt expected;
  };
  const Case cases[] = {{"going down", Queue::going_down, bridge::printer::Attempt{}},
                        {"held", Queue::held, std::unexpected(Failure::TimedOut)},
                        {"unreadable", Queue::unreadable, std::unexpected(Failure::TimedOut)}};
  std::string ticket(64'000, '\0');  // more than the pty holds
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<char>(i * 7 % 251);
  const auto data = bytes(ticket);
  bridge::printer::NetworkLimits limits;
  limits.write = 1s;
  const auto sending = limits.write * 3 / 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialLine line;
    ASSERT_TRUE(line.ok());
    bridge::Fd device(::open(line.path().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(device);
    int queued = 4000;
    printer_test::SerialPortQueue queue(device.get(), queued);
    if (c.queue == Queue::unreadable) queue.fail();
    Sender sender;
    const auto start = std::chrono::steady_clock::now();
    auto sent = boost::asio::co_spawn(
        sender.runtime.executor(),
        bridge::printer::detail::send_device(std::move(device), Kind::character_device, data, limits),
        boost::asio::use_future);
    while (std::chrono::steady_clock::now() - start < sending &&
           sent.wait_for(5ms) != std::future_status::ready) {
      if (c.queue == Queue::going_down) queue.set(--queued);
    }
    queue.set(0);
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (sent.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
      got += line.take();
    }
    ASSERT_EQ(sent.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(sent.get(), c.expected);
    if (c.expected) {
      got += line.take();
      EXPECT_GE(std::chrono::steady_clock::now() - start, sending);
      EXPECT_TRUE(got == ticket);
    }
  }
}

std::string ticket_of(char first_letter) {
  std::string ticket(300'000, '\0');
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<char>(first_letter + i % 23);
  return ticket;
}

// In how many runs of one ticket's bytes the other's got in between.
std::size_t runs(const std::string& got) {
  std::size_t count = got.empty() ? 0 : 1;
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (std::islower(static_cast<unsigned char>(got[i])) != std::islower(static_cast<unsigned char>(got[i - 1]))) {
      ++count;
    }
  }
  return count;
}

// Two jobs at once to one device, from two threads (two pages, or a kitchen job that
// fell back to the receipt printer): both are ok, and the device gets one whole
// ticket, then the other whole. So too when the second job's printer names the
// device through a link (a name under /dev/serial/by-id beside /dev/ttyUSB0).
TEST(PathPrinter, TwoJobsToOneDeviceComeOutOneAfterTheOther) {
  const std::string first = ticket_of('a');
  const std::string second = ticket_of('A');
  const auto one = bytes(first);
  const auto other = bytes(second);
  const auto both = [&](const std::string& device, const std::string& again, const std::function<std::string()>& take) {
    Sender sender;
    const auto executors = sender.runtime.executors();
    ASSERT_EQ(executors.size(), 2u);
    Reader reader(take, 1ms);
    const auto start = [&](const boost::asio::any_io_executor& executor, const std::string& name,
                           const std::vector<std::uint8_t>& data) {
      return boost::asio::co_spawn(
          executor, bridge::printer::send_with_retry(path(name), data, {}, sender.runtime.blocking()),
          boost::asio::use_future);
    };
    auto a = start(executors[0], device, one);
    auto b = start(executors[1], again, other);
    const auto a_sent = a.get();
    const auto b_sent = b.get();
    const std::string got = reader.stop();
    EXPECT_EQ(a_sent, 1u);
    EXPECT_EQ(b_sent, 1u);
    EXPECT_EQ(got.size(), first.size() + second.size());
    EXPECT_TRUE(got == first + second || got == second + first) << "the tickets came in " << runs(got) << " runs";
  };
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "the second through a link" : "both by one path");
    testing_support::TempDir dir;
    // The path the second job's printer names the device by.
    const auto again = [&](const std::string& device) {
      if (!through_link) return device;
      const auto link = dir.path() / ("link-" + std::filesystem::path(device).filename().string());
      std::filesystem::create_symlink(device, link);
      return link.string();
    };
    {
      SCOPED_TRACE("serial line");
      SerialLine line;
      ASSERT_TRUE(line.ok());
      both(line.path(), again(line.path()), [&] { return line.take(); });
    }
    {
      SCOPED_TRACE("pipe");
      Fifo fifo(dir.path() / "lp0");
      ASSERT_TRUE(fifo.ok() && fifo.open_reader() && fifo.hold_at_most(4096));
      both(fifo.path().string(), again(fifo.path().string()), [&] { return fifo.take().bytes; });
    }
  }
}

// One job, timed where it runs: a test thread that collects many futures would add
// its own lateness.
boost::asio::awaitable<Outcome> timed_send(PrinterConfig printer, std::span<const std::uint8_t> data,
                                           std::vector<std::chrono::milliseconds> delays,
                                           bridge::runtime::BlockingPool& pool, bridge::printer::NetworkLimits limits) {
  const auto start = std::chrono::steady_clock::now();
  auto result = co_await bridge::printer::send_with_retry(printer, data, std::move(delays), pool, limits);
  co_return Outcome{std::move(result), std::chrono::steady_clock::now() - start};
}

// How often `part` occurs in `whole`.
std::size_t occurrences(const std::string& whole, const std::string& part) {
  std::size_t count = 0;
  for (auto at = whole.find(part); at != std::string::npos; at = whole.find(part, at + part.size())) ++count;
  return count;
}

// Many pages each send a ticket to a device that has stopped reading (a jammed
// printer). Once the attempt holding the device has taken nothing for the limit, the
// attempts waiting behind it end with it, so every job is answered about as soon as
// one alone is, not one limit after another. Each page then sends its ticket again,
// answered or not (a page that gave up waiting does too), and the device reads again:
// each ticket comes out whole and once.
TEST(PathPrinter, JobsQueuedOnAStalledDeviceEndAboutAsSoonAsOneAlone) {
  testing_support::TempDir dir;
  Fifo fifo(dir.path() / "lp0");
  ASSERT_TRUE(fifo.ok() && fifo.open_reader() && fifo.fill());
  const auto printer = path(fifo.path().string());
  bridge::printer::NetworkLimits limits;
  limits.write = 250ms;
  const std::vector<std::chrono::milliseconds> delays{25ms, 75ms};  // 1 s and 3 s, to the limit's scale
  Sender sender;
  const auto executors = sender.runtime.executors();
  const auto start = [&](std::size_t number, std::span<const std::uint8_t> data) {
    return boost::asio::co_spawn(executors[number % executors.size()],
                                 timed_send(printer, data, delays, sender.runtime.blocking(), limits),
                                 boost::asio::use_future);
  };
  const auto one = bytes("one alone\n");
  const auto alone = start(0, one).get();
  ASSERT_EQ(alone.result, std::unexpected(Failure::TimedOut));
  EXPECT_GE(alone.took, 3 * limits.write);

  constexpr std::size_t jobs = 200;
  std::vector<std::string> tickets;
  std::vector<std::vector<std::uint8_t>> data;
  for (std::size_t i = 0; i < jobs; ++i) {
    tickets.push_back("<ticket " + std::to_string(i) + std::string(40, static_cast<char>('a' + i % 26)) + ">\n");
    data.push_back(bytes(tickets.back()));
  }
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::future<Outcome>> first;
  for (std::size_t i = 0; i < jobs; ++i) first.push_back(start(i, data[i]));
  // Far less than the old queue of 3 x 200 limits one after another, and room for a
  // busy machine: each job here takes about what the one alone took.
  const auto patience = 3 * alone.took + 2s;
  std::size_t answered = 0;
  std::vector<Outcome> outcomes;
  for (auto& job : first) {
    if (job.wait_until(sent + patience) != std::future_status::ready) continue;
    ++answered;
    outcomes.push_back(job.get());
  }
  EXPECT_EQ(answered, jobs) << "within " << std::chrono::duration_cast<std::chrono::milliseconds>(patience).count()
                            << " ms, while one alone took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(alone.took).count() << " ms";
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.result, std::unexpected(Failure::TimedOut));

  // The device reads what filled it, and every page sends its ticket once more: the
  // pipe has room for all of them.
  fifo.take();
  std::vector<std::future<Outcome>> again;
  for (std::size_t i = 0; i < jobs; ++i) again.push_back(start(i, data[i]));
  for (auto& job : again) {
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(job.get().result, 1u);
  }
  for (auto& job : first) {
    if (job.valid()) {
      ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    }
  }
  const std::string got = fifo.take().bytes;
  std::size_t whole_once = 0;
  for (const auto& ticket : tickets) whole_once += occurrences(got, ticket) == 1;
  EXPECT_EQ(whole_once, jobs);
  EXPECT_EQ(occurrences(got, "<"), jobs) << "tickets printed twice or in part";
}

// A device that keeps taking bytes, only slowly: jobs queued behind tickets that each
// take longer than the limit wait for as long as it goes on, and each is printed
// whole at its first attempt.
TEST(PathPrinter, JobsQueuedOnASlowDeviceWaitWhileItTakesBytes) {
  testing_support::TempDir dir;
  Fifo fifo(dir.path() / "lp0");
  ASSERT_TRUE(fifo.ok() && fifo.open_reader() && fifo.hold_at_most(4096));
  bridge::printer::NetworkLimits limits;
  limits.write = 800ms;
  // At 512 bytes each 16 ms, at least 1 s a ticket: the last waits some 2.5 limits.
  std::vector<std::string> tickets;
  std::vector<std::vector<std::uint8_t>> data;
  for (const char first_letter : {'a', 'A', '0'}) {
    tickets.push_back(std::string(32'000, first_letter));
    data.push_back(bytes(tickets.back()));
  }
  std::atomic<bool> sending = true;
  Reader reader([&] { return sending ? fifo.take_some(512) : fifo.take().bytes; }, 16ms);
  Sender sender;
  const auto executors = sender.runtime.executors();
  std::vector<std::future<bridge::printer::SendResult>> jobs;
  for (std::size_t i = 0; i < data.size(); ++i) {
    jobs.push_back(boost::asio::co_spawn(executors[i % executors.size()],
                                         bridge::printer::send_with_retry(path(fifo.path().string()), data[i],
                                                                          {20ms, 20ms}, sender.runtime.blocking(),
                                                                          limits),
                                         boost::asio::use_future));
  }
  for (auto& job : jobs) EXPECT_EQ(job.get(), 1u);
  sending = false;
  const std::string got = reader.stop();
  EXPECT_EQ(got.size(), 3 * tickets[0].size());
  for (const auto& ticket : tickets) EXPECT_EQ(occurrences(got, ticket), 1u);
}

// A serial line whose driver cannot tell its output queue (TIOCOUTQ fails) shows
// nothing of how far it has got, which is no failure: the ticket is handed over as
// to any device that cannot tell, and is ok once the printer has taken it.
TEST(PathPrinter, SerialLineThatCannotTellItsQueuePrints) {
  using bridge::printer::detail::Kind;
  SerialLine line;
  ASSERT_TRUE(line.ok());
  bridge::Fd device(::open(line.path().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(device);
  printer_test::SerialPortQueue queue(device.get(), 0);
  queue.fail();
  std::string ticket(64'000, '\0');  // more than the pty holds
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<char>(i * 7 % 251);
  const auto data = bytes(ticket);
  bridge::printer::NetworkLimits limits;
  limits.write = 30s;
  Reader reader([&] { return line.take(); }, 1ms);
  Sender sender;
  auto sent = boost::asio::co_spawn(
      sender.runtime.executor(),
      bridge::printer::detail::send_device(std::move(device), Kind::character_device, data, limits),
      boost::asio::use_future);
  ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sent.get(), bridge::printer::Attempt{});
  const std::string got = reader.stop();
  EXPECT_TRUE(got == ticket) << got.size() << " of " << ticket.size() << " bytes";
}

}  // namespace

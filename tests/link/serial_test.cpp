// Serial links over pseudo-terminals, and the line settings as a pure function.

#include <gtest/gtest.h>
#include <dirent.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "bridge/fiscal/link/link.hpp"
#include "bridge/fiscal/link/serial.hpp"
#include "peers.hpp"
#include "peers/terminal.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::fiscal::link::ErrorKind;
using bridge::fiscal::link::Framing;
using bridge::fiscal::link::IoError;
using bridge::fiscal::link::line_settings;
using bridge::fiscal::link::Parity;
namespace serial = bridge::fiscal::link::serial;

constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL;

// CPU time of the calling thread.
std::chrono::microseconds thread_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(LineSettings, PackedWord) {
  EXPECT_EQ(line_settings(9600, 8, 1, Parity::None), 0x0000'0108'0000'2580u);
  EXPECT_EQ(line_settings(115200, 7, 2, Parity::Odd), 0x0002'0207'0001'C200u);
  EXPECT_EQ(line_settings(0xFFFF'FFFF, 0xFF, 0xFF, Parity::Even), 0x0001'FFFF'FFFF'FFFFu);
}

TEST(LineSettings, ControlFlagsSpeedAndTiming) {
  struct Case {
    std::uint32_t baud;
    std::uint8_t data_bits;
    std::uint8_t stop_bits;
    std::uint8_t parity;  // the raw value in the word; 3 is not a parity
    tcflag_t flags;       // expected under kFraming
    speed_t speed;
  };
  const Case cases[] = {
      {9600, 8, 1, 0, CS8 | CREAD | CLOCAL, B9600},
      {19200, 7, 1, 1, CS7 | PARENB | CREAD | CLOCAL, B19200},
      {38400, 8, 2, 2, CS8 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL, B38400},
      {57600, 5, 3, 0, CS8 | CREAD | CLOCAL, B57600},  // only 7 and 2 are special
      {115200, 7, 2, 3, CS7 | CSTOPB | CREAD | CLOCAL, B115200},
      {9600, 0, 0, 1, CS8 | PARENB | CREAD | CLOCAL, B9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    // The device had odd parity, two stop bits, hang-up on close and hardware flow control.
    termios t{};
    t.c_cflag = CS6 | PARENB | PARODD | CSTOPB | HUPCL | CRTSCTS;
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_iflag = IXON | ICRNL | IXOFF | IXANY | INPCK;
    t.c_oflag = OPOST;
    const std::uint64_t word = static_cast<std::uint64_t>(c.baud) | (std::uint64_t{c.data_bits} << 32) |
                               (std::uint64_t{c.stop_bits} << 40) | (std::uint64_t{c.parity} << 48);
    ASSERT_TRUE(serial::configure(t, word).has_value());
    EXPECT_EQ(t.c_cflag & kFraming, c.flags);
    EXPECT_EQ(t.c_cflag & (HUPCL | CRTSCTS), HUPCL | CRTSCTS) << "flags not ours to change";
    EXPECT_EQ(::cfgetispeed(&t), c.speed);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL | IXOFF | IXANY | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
  }
}

TEST(LineSettings, OnlyFiveSpeeds) {
  for (const std::uint32_t baud : {0u, 300u, 4800u, 14400u, 9601u, 230400u, 0xFFFF'FFFFu}) {
    termios t{};
    EXPECT_EQ(serial::configure(t, line_settings(baud, 8, 1, Parity::None)),
              std::unexpected(IoError{ErrorKind::InvalidInput, "unsupported speed"}))
        << baud;
  }
}

TEST(SerialOpen, AppliesTheLineSettingsToTheDevice) {
  const link_test::Pty pty;
  termios before = pty.slave_settings();
  before.c_cflag |= CRTSCTS;
  before.c_cflag &= ~HUPCL;
  pty.set_slave_settings(before);

  auto opened = serial::open_with(pty.path, line_settings(38400, 8, 2, Parity::Odd));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  const termios t = pty.slave_settings();
  // A pseudo-terminal always reports 8 data bits without parity enable; what it keeps
  // of ours is checked here, the rest by ControlFlagsSpeedAndTiming.
  EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB | CREAD | CLOCAL), PARODD | CSTOPB | CREAD | CLOCAL);
  EXPECT_EQ(t.c_cflag & (CRTSCTS | HUPCL), CRTSCTS);
  EXPECT_EQ(::cfgetospeed(&t), B38400);
  EXPECT_EQ(::cfgetispeed(&t), B38400);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 1);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
}

TEST(SerialOpen, ClearsSoftwareFlowControlAndParityCheckingTheDeviceHad) {
  // Left on, the kernel would send XON/XOFF bytes into the line (0x11 is a scale's read
  // command) and turn a byte with a parity error into NUL.
  const link_test::Pty pty;
  termios before = pty.slave_settings();
  before.c_iflag |= IXON | IXOFF | IXANY | INPCK;
  pty.set_slave_settings(before);
  ASSERT_EQ(pty.slave_settings().c_iflag & (IXON | IXOFF | IXANY | INPCK), IXON | IXOFF | IXANY | INPCK);

  auto opened = serial::open_with(pty.path, line_settings(9600, 8, 1, Parity::None));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(pty.slave_settings().c_iflag & (IXON | IXOFF | IXANY | INPCK), 0u);

  // XON/XOFF bytes from the device are data now, not flow control.
  link_test::write_all(pty.master.get(), "\x13\x02" "ok\x11\x03");
  const auto frame = (*opened)->receive(2s);
  ASSERT_TRUE(frame.has_value()) << frame.error().text;
  EXPECT_EQ(link_test::text(*frame), "\x02" "ok\x11\x03");
}

TEST(SerialOpen, Failures) {
  const link_test::Pty pty;
  struct Case {
    const char* what;
    std::string path;
    std::uint32_t baud;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"missing path", "/dev/no-such-serial-port", 9600, ErrorKind::NotFound, std::strerror(ENOENT)},
      {"missing path before the speed", "/dev/no-such-serial-port", 14400, ErrorKind::NotFound,
       std::strerror(ENOENT)},
      {"speed", pty.path, 14400, ErrorKind::InvalidInput, "unsupported speed"},
      {"not a terminal", "/dev/null", 9600, ErrorKind::Other, std::strerror(ENOTTY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t fds = open_descriptors();
    const auto opened = serial::open_with(c.path, line_settings(c.baud, 8, 1, Parity::None));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), (IoError{c.kind, c.text}));
    EXPECT_EQ(open_descriptors(), fds) << "the device stays open";
  }
}

TEST(SerialLink, BytesBothWaysAndFramesSplitOverReads) {
  const link_test::Pty pty;
  auto opened = serial::open_with(pty.path, line_settings(9600, 8, 1, Parity::None));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  auto& link = *opened;

  const std::string request("\x02" "a\x00\x0d\x0a\x11\xff\x03", 8);
  ASSERT_TRUE(link->send(link_test::bytes(request)).has_value());
  EXPECT_EQ(link_test::read_some(pty.master.get(), request.size()), request);

  // Pauses longer than the line's 0.1 s read time: the link reads nothing in between
  // and keeps waiting.
  std::thread device([&] {
    for (const char* piece : {"noise\x02" "AB", "\x0d\x0a", "CD\x03" "after"}) {
      link_test::write_all(pty.master.get(), piece);
      std::this_thread::sleep_for(250ms);
    }
  });
  const auto frame = link->receive(5s);
  device.join();
  ASSERT_TRUE(frame.has_value()) << frame.error().text;
  EXPECT_EQ(link_test::text(*frame), "\x02" "AB\r\nCD\x03");

  const auto rest = link->receive_framed(1s, Framing::fixed('a', 5));
  ASSERT_TRUE(rest.has_value()) << rest.error().text;
  EXPECT_EQ(link_test::text(*rest), "after");
}

TEST(SerialLink, SilenceEndsInNoReplyWithinOneReadOfTheLimit) {
  const link_test::Pty pty;
  auto opened = serial::open_with(pty.path, line_settings(115200, 8, 1, Parity::None));
  ASSERT_TRUE(opened.has_value());
  for (const auto limit : {0ms, 350ms}) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ((*opened)->receive(limit), std::unexpected(IoError{ErrorKind::TimedOut, "no reply"}));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 1500ms);
  }
}

TEST(SerialLink, ASilentLineIsWaitedOnNotPolled) {
  // Reads rest up to 0.1 s each; a descriptor left non-blocking would spin instead.
  const link_test::Pty pty;
  auto opened = serial::open_with(pty.path, line_settings(9600, 8, 1, Parity::None));
  ASSERT_TRUE(opened.has_value());
  const auto before = thread_cpu();
  EXPECT_FALSE((*opened)->receive(1s).has_value());
  EXPECT_LT(thread_cpu() - before, 400ms);
}

// A pulled USB adapter or a printer switched off hangs the line up: from then on every
// read gives nothing at once. That is the line closing, as a closed TCP peer, and not
// silence to be read again and again until the time limit.
TEST(SerialLink, AHungUpLineIsClosedWithinARead) {
  if (!peers::can_hang_up()) GTEST_SKIP() << "hanging up a terminal takes CAP_SYS_ADMIN";
  const IoError closed{ErrorKind::ConnectionAborted, "printer closed the connection"};
  const link_test::Pty pty;
  auto opened = serial::open_with(pty.path, line_settings(9600, 8, 1, Parity::None));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  auto& link = *opened;
  ASSERT_TRUE(link->send(link_test::bytes("\x02" "req\x03")).has_value());
  // The device takes the request and is pulled while the reply is awaited.
  bool hung_up = false;
  std::thread device([&] {
    EXPECT_EQ(link_test::read_some(pty.master.get(), 5), "\x02" "req\x03");
    hung_up = peers::hang_up(pty.path);
  });
  const auto before = thread_cpu();
  const auto got = link->receive(3s);
  const auto spent = thread_cpu() - before;
  device.join();
  ASSERT_TRUE(hung_up);
  EXPECT_EQ(got, std::unexpected(closed)) << (got ? "a frame" : got.error().text);
  EXPECT_LT(spent, 1s) << "read at full speed";

  // Once gone, it stays gone: the next wait ends as soon as it reads, and a write fails.
  const auto again = link->receive_framed(3s, Framing::text_line());
  EXPECT_EQ(again, std::unexpected(closed)) << (again ? "a frame" : again.error().text);
  EXPECT_FALSE(link->send(link_test::bytes("x")).has_value());
}

TEST(SerialLink, DroppingTheLinkClosesTheDevice) {
  const link_test::Pty pty;
  {
    auto opened = serial::open_with(pty.path, line_settings(9600, 8, 1, Parity::None));
    ASSERT_TRUE(opened.has_value());
  }
  // With no descriptor of the slave left, the master reads a hang-up.
  pollfd p{pty.master.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the slave is still open";
  char byte = 0;
  EXPECT_EQ(::read(pty.master.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <termios.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "bridge/fiscal/opener.hpp"
#include "bridge/fiscal/runner.hpp"

using namespace bridge::fiscal;
using namespace std::chrono_literals;

namespace {

// A socket on 127.0.0.1 with a port of the system's choice; listening, or only bound
// so that the port stays reserved while connections to it are refused.
class Listener {
 public:
  explicit Listener(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || (listening && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // A connection that is already waiting, or -1; never blocks.
  int accept_waiting() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

FiscalConfig network(std::uint16_t port) {
  return FiscalConfig{"posnet", "Kasa 1", FiscalLink{FiscalLink::Network{"127.0.0.1", port}}};
}

FiscalConfig serial(std::string path, std::uint32_t baud) {
  return FiscalConfig{"elzab_stx", "Kasa 2", FiscalLink{FiscalLink::Serial{std::move(path), baud}}};
}

}  // namespace

TEST(Opener, EveryCallOpensANewTcpConnection) {
  Listener listener;
  const auto open = opener(network(listener.port()));
  EXPECT_EQ(listener.accept_waiting(), -1) << "building the opener connects nowhere";

  auto first = open();
  auto second = open();
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value()) << second.error().text;

  const std::array<std::uint8_t, 3> hello = {0x02, 'h', 0x03};
  for (auto* link : {&*first, &*second}) {
    ASSERT_TRUE((**link).send(hello).has_value());
    const int peer = listener.accept_waiting();
    ASSERT_GE(peer, 0) << "one accepted connection per call";
    // Reply to the link just opened; the link hands back exactly that frame.
    ASSERT_EQ(::write(peer, "\x02ok\x03", 4), 4);
    auto frame = (**link).receive(2s);
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    EXPECT_EQ(std::string(frame->begin(), frame->end()), "\x02ok\x03");
    ::close(peer);
  }
}

TEST(Opener, UnreachablePrinterAnswersPrinterOfflineWithTheLinkText) {
  Listener bound_only(false);  // the connection is refused
  const auto open = opener(network(bound_only.port()));
  auto direct = open();
  ASSERT_FALSE(direct.has_value());
  ASSERT_FALSE(direct.error().text.empty());

  Journal journal;
  const auto reply = run_with("posnet", open, Job{.action = "drawer"}, journal, 180s, true);
  EXPECT_EQ(reply, (bridge::json::Value{{"ok", false}, {"error", "printer_offline"}, {"detail", direct.error().text}}));
}

TEST(Opener, SerialDeviceAtTheConfiguredSpeed) {
  int master = -1, slave = -1;
  std::array<char, 128> name{};
  ASSERT_EQ(::openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
  ::close(slave);  // the link opens the device by its path
  // Flags a previous user of the port left on; a raw line has no software flow control
  // and no input parity check.
  termios left{};
  ASSERT_EQ(::tcgetattr(master, &left), 0);
  left.c_iflag |= IXOFF | IXANY | INPCK;
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &left), 0);

  auto ok = opener(serial(name.data(), 19200))();
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  // The master reports the line settings of its device: 19200 bits/s, 8N1 (a pty keeps
  // 8 bits without parity whatever it is asked, so of those only the stop bits tell).
  termios line{};
  ASSERT_EQ(::tcgetattr(master, &line), 0);
  EXPECT_EQ(::cfgetospeed(&line), B19200);
  EXPECT_EQ(::cfgetispeed(&line), B19200);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(line.c_iflag & (IXOFF | IXANY | INPCK), 0u);

  const std::array<std::uint8_t, 2> bytes = {'h', 'i'};
  ASSERT_TRUE((**ok).send(bytes).has_value());
  std::array<char, 8> got{};
  ASSERT_EQ(::read(master, got.data(), got.size()), 2);
  EXPECT_EQ(std::string(got.data(), 2), "hi");

  auto slow = opener(serial(name.data(), 4800))();
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text, "unsupported speed");

  auto missing = opener(serial("/dev/no-such-fiscal-printer", 4800))();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, link::ErrorKind::NotFound) << "the open error comes before the speed";
  ::close(master);
}

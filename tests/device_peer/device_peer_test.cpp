// The emulators' transport: a device answers over TCP and over the pty, keeps its state
// across links, and a dropped link answers nothing more.

#include "emulators/device_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono_literals;

// Answers each byte with the count of bytes seen so far; "x" drops the link.
class Counter final : public emulators::Device {
 public:
  void on_bytes(std::span<const std::uint8_t> bytes, emulators::Wire& wire) override {
    for (auto b : bytes) {
      if (b == 'x') {
        wire.drop();
        return;
      }
      ++seen;
      wire.send(std::to_string(seen) + ";");
    }
  }
  int seen = 0;
};

// Reads until `quiet` passes without a byte: for a device that must stay silent.
std::string read_for(int fd, std::chrono::milliseconds quiet) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads until `text` came, or anything else that long, or nothing for a while: the
// answer the device owes, however slowly a busy machine lets it come.
std::string read_answer(int fd, const std::string& text) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (got.size() < text.size() && ::poll(&p, 1, 10'000) > 0) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, text.size() - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bridge::Fd open_pty(const std::string& path) {
  bridge::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY));
  termios t{};
  ::tcgetattr(fd.get(), &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd.get(), TCSANOW, &t);
  return fd;
}

bridge::Fd connect_tcp(std::uint16_t port) {
  bridge::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto addr = peers::loopback(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(DevicePeer, KeepsTheDeviceAcrossLinksOfBothKinds) {
  Counter device;
  emulators::DevicePeer peer(device);
  {
    auto tcp = connect_tcp(peer.port());
    ASSERT_EQ(::write(tcp.get(), "ab", 2), 2);
    EXPECT_EQ(read_answer(tcp.get(), "1;2;"), "1;2;");
  }
  {
    auto pty = open_pty(peer.pty_path());
    ASSERT_EQ(::write(pty.get(), "c", 1), 1);
    EXPECT_EQ(read_answer(pty.get(), "3;"), "3;");
  }
  auto again = open_pty(peer.pty_path());
  ASSERT_EQ(::write(again.get(), "d", 1), 1);
  EXPECT_EQ(read_answer(again.get(), "4;"), "4;");
  EXPECT_EQ(peer.links_opened(), 3);
  EXPECT_EQ(peer.with_device([&] { return device.seen; }), 4);
}

TEST(DevicePeer, ADroppedLinkAnswersNothingUntilTheNextOne) {
  Counter device;
  emulators::DevicePeer peer(device);
  {
    auto pty = open_pty(peer.pty_path());
    ASSERT_EQ(::write(pty.get(), "xa", 2), 2);
    EXPECT_EQ(read_for(pty.get(), 100ms), "");
  }
  {
    auto pty = open_pty(peer.pty_path());
    ASSERT_EQ(::write(pty.get(), "a", 1), 1);
    EXPECT_EQ(read_answer(pty.get(), "1;"), "1;");
  }
  auto tcp = connect_tcp(peer.port());
  ASSERT_EQ(::write(tcp.get(), "x", 1), 1);
  EXPECT_EQ(read_for(tcp.get(), 200ms), "");  // closed: read sees the end
}

}  // namespace

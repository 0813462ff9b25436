// A serial scale's line is set up as its settings say: read back from the pty while
// the bridge holds it. A pty always shows 8 data bits and no parity whatever was set,
// so those two are checked on the settings the bridge computes for the line.

#include <gtest/gtest.h>

#include "bridge/fiscal/link/serial.hpp"
#include "bridge/scale/open.hpp"
#include "emulators/scale_emulators.hpp"
#include "fixture.hpp"

namespace {

using namespace scale_test;
using bridge::fiscal::link::Parity;
using bridge::scale::run_action;

TEST(LineSettings, SpeedDataBitsParityAndStopBitsReachTheLine) {
  struct Case {
    std::uint32_t baud;
    speed_t speed;
    std::uint8_t data_bits;
    Parity parity;
    std::uint8_t stop_bits;
    tcflag_t size;
    bool parenb, parodd, cstopb;
  };
  const Case cases[] = {
      {9600, B9600, 7, Parity::Even, 1, CS7, true, false, false},     // the common 7E1 of counter scales
      {19200, B19200, 7, Parity::Odd, 2, CS7, true, true, true},
      {115200, B115200, 8, Parity::None, 1, CS8, false, false, false},
      {38400, B38400, 5, Parity::None, 3, CS8, false, false, false},  // anything but 7 and 2: 8 and 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    emulators::ToledoScale scale;
    scale.grams = 100;
    emulators::DevicePeer peer(scale);
    peer.with_device([&] { scale.line_path = peer.pty_path(); });
    auto cfg = config_for(peer, Transport::Pty, Protocol::Toledo);
    cfg.link.value = ScaleLink::Serial{peer.pty_path(), c.baud, c.data_bits, c.parity, c.stop_bits};

    EXPECT_EQ(run_action(cfg, "read_once", 2s, kFast), weight(100, true));
    const auto seen = peer.with_device([&] { return scale.line_settings; });
    ASSERT_EQ(seen.size(), 1u);
    const termios& t = seen.front();
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // raw
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);

    termios computed = t;
    computed.c_cflag |= CS8 | PARENB;  // whatever the line had before
    ASSERT_TRUE(bridge::fiscal::link::serial::configure(
        computed, bridge::scale::line_word(std::get<ScaleLink::Serial>(cfg.link.value))));
    EXPECT_EQ(computed.c_cflag & CSIZE, c.size);
    EXPECT_EQ((computed.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((computed.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((computed.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ(cfgetispeed(&computed), c.speed);
  }
}

}  // namespace

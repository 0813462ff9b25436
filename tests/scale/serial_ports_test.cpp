/*
 * Checks which entry names serial_ports keeps as likely serial devices in a directory, and the
 * order it returns them in. It also checks that a directory that is absent or empty gives an empty
 * list.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/scale/scale.hpp"
#include "support/temp_dir.hpp"

namespace {

using bridge::scale::serial_ports;

TEST(SerialPorts, KeepsLikelySerialDevicesSortedByByteValue) {
  testing_support::TempDir dir;
  for (const char* name :
       {"ttyS0", "ttyS9", "ttyS10", "ttyS", "tty0", "ttyUSB0", "ttyACM1", "cu.usbserial-1410", "cu.SLAB_USBtoUART",
        "cu.usbmodem14201", "cu.wchusbserial110", "cu.Bluetooth-Incoming-Port", "tty.usbserial-1410", "null",
        "xttyUSB0", "ttyusb0", "ttyS\xC3"}) {
    // Each file gets one byte just so it exists; its content plays no part in the listing.
    std::ofstream(dir.path() / name).put('\0');
  }
  std::filesystem::create_directory(dir.path() / "ttyUSB9");  // any kind of entry counts
  const std::string p = dir.path().string() + "/";
  // Byte order puts capitals first: the 'S' of cu.SLAB (0x53) sorts before 'u' (0x75), and ttyS9
  // before ttyUSB0. ttyS comes before ttyS0 because a prefix sorts first. Names not listed, such
  // as ttyS10, tty0, ttyusb0 and tty.usbserial-1410, must be dropped.
  const std::vector<std::string> want = {
      p + "cu.SLAB_USBtoUART", p + "cu.usbmodem14201", p + "cu.usbserial-1410", p + "cu.wchusbserial110",
      p + "ttyACM1",           p + "ttyS",             p + "ttyS0",             p + "ttyS9",
      p + "ttyUSB0",           p + "ttyUSB9",
  };
  EXPECT_EQ(serial_ports(dir.path()), want);
}

TEST(SerialPorts, AMissingDirectoryListsNothing) {
  testing_support::TempDir dir;
  EXPECT_TRUE(serial_ports(dir.path() / "absent").empty());
  // An existing but empty directory also gives an empty list rather than an error.
  EXPECT_TRUE(serial_ports(dir.path()).empty());
}

}  // namespace

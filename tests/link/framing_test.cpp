// Where a frame starts and ends under each framing rule, as a pure table.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/fiscal/link/link.hpp"
#include "peers.hpp"

namespace {

using bridge::fiscal::link::Framing;
using Bounds = Framing::Bounds;

// One buffer read under one framing rule. `expected` is none when no frame start is found at all.
struct Case {
  const char* what;
  Framing framing;
  std::string buffer;
  std::optional<Bounds> expected;
};

// Single control bytes kept as strings, so a case can build its buffer by concatenating them with
// text.
const std::string STX = "\x02";
const std::string ETX = "\x03";
const std::string ACK = "\x06";

std::optional<Bounds> none() { return std::nullopt; }
// A frame that has started at `start` but has no end yet. The end is left at 0 and the frame is
// marked incomplete.
Bounds partial(std::size_t start) { return {start, 0, false}; }
Bounds whole(std::size_t start, std::size_t end) { return {start, end, true}; }

// The cases show several rules: an end byte seen before any start is ignored, only the first of
// two frames is reported, and a fixed-length frame is whole once it has its 13 bytes counted from
// the start byte, as in whole(1, 14).
TEST(FramingBounds, Table) {
  const Case cases[] = {
      // An empty buffer holds nothing under every rule.
      {"stx-etx empty", Framing::stx_etx(), "", none()},
      {"packet empty", Framing::packet(), "", none()},
      {"text line empty", Framing::text_line(), "", none()},
      {"stx-cr empty", Framing::stx_cr(), "", none()},
      {"terminator empty", Framing::terminator(0x06), "", none()},
      {"fixed empty", Framing::fixed(0x02, 13), "", none()},

      {"stx-etx garbage around", Framing::stx_etx(), "xx" + STX + "AB" + ETX + "yy", whole(2, 6)},
      {"stx-etx no stx", Framing::stx_etx(), "abc" + ETX, none()},
      {"stx-etx etx before stx ignored", Framing::stx_etx(), ETX + STX + "A", partial(1)},
      {"stx-etx open", Framing::stx_etx(), STX + "AB", partial(0)},
      {"stx-etx first of two", Framing::stx_etx(), STX + "A" + ETX + STX + "B" + ETX, whole(0, 3)},
      {"stx-etx bare", Framing::stx_etx(), STX + ETX, whole(0, 2)},

      {"stx-cr", Framing::stx_cr(), "W" + STX + " 1.234kg\r\n", whole(1, 11)},
      {"stx-cr open", Framing::stx_cr(), STX + "1.2", partial(0)},
      {"stx-cr cr before stx", Framing::stx_cr(), "\r" + STX, partial(1)},

      {"packet shorter than the tag", Framing::packet(), "<pack", none()},
      {"packet no tag", Framing::packet(), "hello world", none()},
      {"packet open", Framing::packet(), "xx<packet>body", partial(2)},
      {"packet whole", Framing::packet(), "x<packet a=\"1\">b</packet>tail", whole(1, 25)},
      {"packet close before open ignored", Framing::packet(), "</packet><packet>", partial(9)},
      {"packet exactly the tag", Framing::packet(), "<packet", partial(0)},

      {"text line after line ends", Framing::text_line(), "\r\n 1.234 kg\r\n", whole(2, 11)},
      {"text line only line ends", Framing::text_line(), "\r\n\r\n", none()},
      {"text line open", Framing::text_line(), "\n12", partial(1)},
      {"text line lf ends", Framing::text_line(), "ab\ncd\r", whole(0, 2)},

      {"terminator ack", Framing::terminator(0x06), "abc" + ACK, whole(0, 4)},
      {"terminator first of two", Framing::terminator(0x03), "a" + ETX + "b" + ETX, whole(0, 2)},
      {"terminator missing keeps all", Framing::terminator(0x06), "abc", partial(0)},
      {"terminator alone", Framing::terminator(0x06), ACK, whole(0, 1)},

      {"fixed 12 of 13", Framing::fixed(0x02, 13), "x" + STX + std::string(11, 'a'), partial(1)},
      {"fixed 13 of 13", Framing::fixed(0x02, 13), "x" + STX + std::string(12, 'a') + "zz", whole(1, 14)},
      {"fixed no start", Framing::fixed(0x02, 13), std::string(20, 'a'), none()},
  };
  // Every case runs even after an earlier one fails, because EXPECT_EQ does not stop the loop.
  for (const Case& c : cases) {
    // bounds works on bytes, so the case's text is converted first. The `what` string names the
    // failing case in the message.
    const auto buffer = link_test::bytes(c.buffer);
    EXPECT_EQ(c.framing.bounds(buffer), c.expected) << c.what;
  }
}

}  // namespace

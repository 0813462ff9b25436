/*
 * Table tests for frame_len. It gets the bytes buffered so far and a framing, and reports the
 * length of the first complete frame, 0 when more bytes are needed, or a fault. Both the actual
 * result and the expected number are turned into text by the two show overloads, so a fault
 * compares by its failure code and a mismatch prints readably. A second test checks that
 * framing_named accepts the five lowercase names and rejects near misses.
 */
#include "bridge/terminal/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/terminal/failure.hpp"
#include "loopback.hpp"

namespace {

using bridge::terminal::frame::Fault;
using bridge::terminal::frame::Framing;
using bridge::terminal::frame::frame_len;
using terminal_test::Bytes;
using terminal_test::hex;

// One table row; its name is printed next to a mismatch.
struct Case {
  const char* name;
  Framing framing;
  Bytes buffered;
  long expected;  // frame length, 0 for "more", -1 too long, -2 garbage
};

// Returns head followed by count copies of fill, to build frames too long to write out in hex.
Bytes then(Bytes head, std::size_t count, std::uint8_t fill) {
  head.insert(head.end(), count, fill);
  return head;
}

// A fault is shown as the code of the failure kind that frame_failure maps it to, so it lines up
// with show(long) below.
std::string show(const std::expected<std::size_t, Fault>& r) {
  if (r) return std::to_string(*r);
  return std::string(code(bridge::terminal::frame_failure(r.error()).kind));
}

// Maps the table's negative markers to the same codes, e.g. -1 to frame_too_long; lengths and 0
// stay numbers.
std::string show(long expected) {
  if (expected == -1) return "frame_too_long";
  if (expected == -2) return "frame_garbage";
  return std::to_string(expected);
}

TEST(FrameLen, SplitsEveryFramingAtItsBoundary) {
  // Zvt is two command bytes, a length byte, then data, so a length of 02 gives 3 + 2 = 5. A
  // length byte of FF means two more length bytes, low byte first, so FF 03 00 gives 5 + 3 = 8 and
  // FF FF FF gives 5 + 65535 = 65540. Ecreft and stx frames start with 02, and ecreft also takes a
  // lone 06 or 15 and ends one check byte after the first 03. Over 100000 buffered bytes without
  // an end is too long. Len4 adds 4 to a big-endian length, and 00 0F 42 40 (1000000) is the
  // largest accepted.
  const std::vector<Case> cases = {
      {"empty zvt", Framing::Zvt, {}, 0},
      {"empty ecreft", Framing::Ecreft, {}, 0},
      {"empty len4", Framing::Len4, {}, 0},
      {"empty stx", Framing::Stx, {}, 0},
      {"empty raw", Framing::Raw, {}, 0},

      {"zvt command bytes only", Framing::Zvt, hex("06 1E"), 0},
      {"zvt short length complete", Framing::Zvt, hex("06 1E 02 41 42"), 5},
      {"zvt short length, next frame after it", Framing::Zvt, hex("06 1E 02 41 42 80 00 00"), 5},
      {"zvt short length incomplete", Framing::Zvt, hex("06 1E 02 41"), 0},
      {"zvt empty data", Framing::Zvt, hex("80 00 00"), 3},
      {"zvt extended length complete", Framing::Zvt, hex("06 1E FF 03 00 41 42 43"), 8},
      {"zvt extended length not yet read", Framing::Zvt, hex("06 1E FF 03"), 0},
      {"zvt extended length incomplete", Framing::Zvt, hex("06 1E FF 03 00 41 42"), 0},
      {"zvt extended length high byte", Framing::Zvt, then(hex("06 1E FF 00 01"), 256, 0x41), 261},
      {"zvt largest frame", Framing::Zvt, then(hex("06 1E FF FF FF"), 65535, 0x41), 65540},
      {"zvt has no garbage check", Framing::Zvt, hex("41 41 00"), 3},

      {"ecreft ack", Framing::Ecreft, hex("06"), 1},
      {"ecreft nak", Framing::Ecreft, hex("15 06"), 1},
      {"ecreft start only", Framing::Ecreft, hex("02"), 0},
      {"ecreft without check byte", Framing::Ecreft, hex("02 41 03"), 0},
      {"ecreft with check byte", Framing::Ecreft, hex("02 41 03 7C"), 4},
      {"ecreft frame then ack", Framing::Ecreft, hex("02 41 03 7C 06"), 4},
      {"ecreft check byte may be etx", Framing::Ecreft, hex("02 41 03 03"), 4},
      {"ecreft empty content", Framing::Ecreft, hex("02 03 7C"), 3},
      {"ecreft first etx ends the frame", Framing::Ecreft, hex("02 41 03 7C 42 03 7D"), 4},
      {"ecreft garbage first byte", Framing::Ecreft, hex("41"), -2},
      {"ecreft garbage before a frame", Framing::Ecreft, hex("41 02 41 03 7C"), -2},
      {"ecreft etx first", Framing::Ecreft, hex("03"), -2},
      {"ecreft 100000 bytes without end", Framing::Ecreft, then(hex("02"), 99'999, 0x41), 0},
      {"ecreft 100001 bytes without end", Framing::Ecreft, then(hex("02"), 100'000, 0x41), -1},

      {"len4 length incomplete", Framing::Len4, hex("00 00 00"), 0},
      {"len4 zero length", Framing::Len4, hex("00 00 00 00"), 4},
      {"len4 complete", Framing::Len4, hex("00 00 00 02 41 42"), 6},
      {"len4 complete, more behind", Framing::Len4, hex("00 00 00 02 41 42 00"), 6},
      {"len4 incomplete", Framing::Len4, hex("00 00 00 02 41"), 0},
      {"len4 big-endian", Framing::Len4, then(hex("00 00 01 00"), 256, 0), 260},
      {"len4 largest declared length", Framing::Len4, hex("00 0F 42 40"), 0},
      {"len4 one byte too many declared", Framing::Len4, hex("00 0F 42 41"), -1},
      {"len4 huge declared length", Framing::Len4, hex("FF FF FF FF"), -1},

      {"stx complete", Framing::Stx, hex("02 41 03"), 3},
      {"stx empty content", Framing::Stx, hex("02 03"), 2},
      {"stx two frames", Framing::Stx, hex("02 41 03 02 42 03"), 3},
      {"stx start only", Framing::Stx, hex("02"), 0},
      {"stx without end", Framing::Stx, hex("02 41"), 0},
      {"stx garbage", Framing::Stx, hex("41 02 41 03"), -2},
      {"stx ack is garbage", Framing::Stx, hex("06"), -2},
      {"stx 100000 bytes without end", Framing::Stx, then(hex("02"), 99'999, 0x41), 0},
      {"stx 100001 bytes without end", Framing::Stx, then(hex("02"), 100'000, 0x41), -1},
      {"stx 100002 bytes without end", Framing::Stx, then(hex("02"), 100'001, 0x41), -1},

      {"raw one byte", Framing::Raw, hex("41"), 1},
      {"raw takes everything", Framing::Raw, then({}, 4096, 0x02), 4096},
  };
  // Only the first frame counts: bytes behind it never change the length.
  for (const auto& c : cases) {
    EXPECT_EQ(show(frame_len(c.buffered, c.framing)), show(c.expected)) << c.name;
  }
}

TEST(FrameLen, FramingNamesAreExact) {
  EXPECT_EQ(bridge::terminal::frame::framing_named("zvt"), Framing::Zvt);
  EXPECT_EQ(bridge::terminal::frame::framing_named("ecreft"), Framing::Ecreft);
  EXPECT_EQ(bridge::terminal::frame::framing_named("len4"), Framing::Len4);
  EXPECT_EQ(bridge::terminal::frame::framing_named("stx"), Framing::Stx);
  EXPECT_EQ(bridge::terminal::frame::framing_named("raw"), Framing::Raw);
  // Matching is exact, with no case folding, trimming or prefixes, and the empty name is rejected
  // too.
  for (const char* name : {"ZVT", "Stx", "s tx", "raw ", "", "len 4", "ecr"}) {
    EXPECT_FALSE(bridge::terminal::frame::framing_named(name)) << name;
  }
}

}  // namespace

// The STX frame: CRC, framing of requests, and every refusal of a received frame.

#include <gtest/gtest.h>

#include <string>

#include "bridge/fiscal/stx/frame.hpp"

namespace {

using namespace bridge::fiscal::stx;

// These helpers convert between literals and bytes, so frames can be written as strings with
// escaped control bytes.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string s(const Bytes& v) { return std::string(v.begin(), v.end()); }

// This gives four upper-case hex digits with leading zeros, the form encode_frame writes: 0x4CF
// becomes "04CF".
std::string hex4(std::uint16_t v) {
  char out[5];
  std::snprintf(out, sizeof out, "%04X", v);
  return out;
}

// A received frame with a correct CRC over header, FS and payload.
std::string framed(std::string_view header, std::string_view payload) {
  // The CRC covers header, FS and payload but not STX. The frame is STX, that body, four hex
  // digits, then ETX.
  const std::string body = std::string(header) + "\x1c" + std::string(payload);
  return "\x02" + body + hex4(crc16(b(body))) + "\x03";
}

TEST(Crc16, CheckValues) {
  // 0xBB3D is the well-known check value of CRC-16/ARC for "123456789". An empty input gives 0,
  // the starting value.
  EXPECT_EQ(crc16(b("123456789")), 0xBB3D);
  EXPECT_EQ(crc16(b("")), 0x0000);
  EXPECT_EQ(crc16(b("A")), 0x30C0);
  // "1" followed by FS is the body of an empty request with sequence 1, so the same 0x5914 appears
  // in the first Layout case.
  EXPECT_EQ(crc16(b("1\x1c")), 0x5914);
}

// A request frame carries only the decimal sequence in its header, followed by FS, payload, CRC
// and ETX.
TEST(EncodeFrame, Layout) {
  struct Case {
    std::uint32_t sequence;
    std::string payload;
    std::string frame;
  };
  // The last case uses the largest 32-bit sequence and a payload holding GS, RS, US and even FS,
  // all of which encode passes through.
  const Case cases[] = {
      {1, "", "\x02" "1\x1c" "5914\x03"},
      // Upper-case digits with the leading zero.
      {1, "1000", "\x02" "1\x1c" "1000" "04CF\x03"},
      {0, "x", framed("0", "x")},
      {4294967295u, "ySR\x1d" "A1\x1e" "B\x1f" "C\x1c", framed("4294967295", "ySR\x1d" "A1\x1e" "B\x1f" "C\x1c")},
  };
  for (const Case& c : cases) {
    const auto got = encode_frame(c.sequence, b(c.payload));
    ASSERT_TRUE(got.has_value()) << c.sequence;
    EXPECT_EQ(s(*got), c.frame) << c.sequence;
  }
}

// The payload limit is 956 bytes. Length is checked before content, so 957 bytes that include an
// STX report TooLong, not IllegalByte. Only STX and ETX are refused; every other control byte
// passes.
TEST(EncodeFrame, Refusals) {
  struct Case {
    const char* what;
    std::string payload;
    std::optional<FrameError> error;
  };
  const Case cases[] = {
      {"956 bytes", std::string(956, 'a'), std::nullopt},
      {"957 bytes", std::string(957, 'a'), FrameError::TooLong},
      {"957 bytes with an STX", "\x02" + std::string(956, 'a'), FrameError::TooLong},
      {"STX", "ab\x02", FrameError::IllegalByte},
      {"ETX", "\x03", FrameError::IllegalByte},
      {"other control bytes", std::string("\x00\x01\x04\x1c\x1d\x1e\x1f\x7f\xff", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = encode_frame(7, b(c.payload));
    if (c.error) {
      EXPECT_EQ(got, std::unexpected(*c.error)) << c.what;
    } else {
      EXPECT_TRUE(got.has_value()) << c.what;
      if (got) {
        // With sequence 7 the frame adds 8 bytes: STX, "7", FS, four CRC digits and ETX.
        EXPECT_EQ(got->size(), c.payload.size() + 8) << c.what;
      }
    }
  }
}

// Each error's name is its enumerator's spelling, which the failure messages below rely on.
TEST(EncodeFrame, NamesOfTheErrors) {
  EXPECT_EQ(name(FrameError::TooLong), "TooLong");
  EXPECT_EQ(name(FrameError::IllegalByte), "IllegalByte");
  EXPECT_EQ(name(FrameError::Malformed), "Malformed");
  EXPECT_EQ(name(FrameError::BadCrc), "BadCrc");
}

// A received header is split on GS into sequence, status and two further numbers, with any fifth
// part ignored. Blank or missing parts default to 1, "SA", 1 and 1. Numbers may carry a plus sign
// and leading zeros, and blanks, Unicode ones included, are trimmed.
TEST(DecodeFrame, Headers) {
  struct Case {
    const char* what;
    std::string header;
    Frame expected;
  };
  const Case cases[] = {
      {"empty", "", {1, "SA", 1, 1, {}}},
      {"sequence and blank status", "12\x1d ", {12, "SA", 1, 1, {}}},
      {"blanks around", " 7 ", {7, "SA", 1, 1, {}}},
      {"all four, a fifth ignored", "5\x1d" "OK\x1d" "3\x1d" "4\x1d" "zz", {5, "OK", 3, 4, {}}},
      {"status trimmed", "5\x1d  BS \x1d\x1d", {5, "BS", 1, 1, {}}},
      {"blank numbers", "\x1d" "SO\x1d \x1d\t", {1, "SO", 1, 1, {}}},
      {"plus signs and zeros", "+8\x1dSA\x1d" "007\x1d+0", {8, "SA", 7, 0, {}}},
      {"largest", "4294967295", {4294967295u, "SA", 1, 1, {}}},
      {"status not UTF-8", "1\x1d\xff", {1, "\xEF\xBF\xBD", 1, 1, {}}},
      {"unicode blanks", "\xC2\xA0" "9\xE3\x80\x80", {9, "SA", 1, 1, {}}},
  };
  for (const Case& c : cases) {
    const auto got = decode_frame(b(framed(c.header, "")));
    // gtest streams the message only when the assertion fails, so got.error() is read only when
    // there is no value.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << name(got.error());
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

// Only the first FS ends the header; later FS and GS bytes stay in the payload.
TEST(DecodeFrame, PayloadKeepsLaterSeparators) {
  const auto got = decode_frame(b(framed("3", "a\x1c" "b\x1d" "c")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(s(got->payload), "a\x1c" "b\x1d" "c");
}

// A request frame decodes like a reply: its one-part header gives the sequence, and the status and
// numbers take their defaults.
TEST(DecodeFrame, RoundTripOfEncode) {
  const std::string payload = "XHR\x1dw\x1e" "A";
  const auto frame = encode_frame(42, b(payload));
  ASSERT_TRUE(frame.has_value());
  const auto got = decode_frame(*frame);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Frame{42, "SA", 1, 1, b(payload)}));
}

TEST(DecodeFrame, Refusals) {
  const std::string good = framed("1", "0");  // STX 1 FS 0 crc ETX
  const std::string body = "1\x1c" "0";
  const std::string crc = hex4(crc16(b(body)));
  std::string lower = crc;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // This body has no FS but a correct CRC, so the CRC check passes and only the missing separator
  // is wrong.
  const std::string no_fs = "\x02" "10" + hex4(crc16(b("10"))) + "\x03";

  struct Case {
    const char* what;
    std::string frame;
    std::optional<FrameError> error;  // none: accepted
  };
  // At least seven bytes are needed (STX, FS, four digits, ETX), so six is Malformed. The CRC
  // digits accept lower case and a leading plus, which "+4CF" reads as 0x4CF, but no minus, blank
  // or non-hex byte. The "wrong CRC before structure" case shows the CRC is checked before the FS
  // is sought. Header numbers must be unsigned digits that fit 32 bits.
  const Case cases[] = {
      {"good", good, std::nullopt},
      {"lower-case digits", "\x02" + body + lower + "\x03", std::nullopt},
      {"plus sign", "\x02" "1\x1c" "1000" "+4CF\x03", std::nullopt},
      {"six bytes", "\x02" "\x1c" "000\x03", FrameError::Malformed},
      {"empty", "", FrameError::Malformed},
      {"no STX", "x" + good.substr(1), FrameError::Malformed},
      {"no ETX", good.substr(0, good.size() - 1) + "x", FrameError::Malformed},
      {"minus sign", "\x02" "1\x1c" "1000" "-4CF\x03", FrameError::Malformed},
      {"blank in the digits", "\x02" + body + " " + crc.substr(1) + "\x03", FrameError::Malformed},
      {"not hex", "\x02" + body + "12G4\x03", FrameError::Malformed},
      {"non-ASCII digits", "\x02" + body + "\xC3\xA9" "12\x03", FrameError::Malformed},
      {"not UTF-8", "\x02" + body + "\xff" "123\x03", FrameError::Malformed},
      {"wrong CRC", "\x02" "1\x1c" "1" + crc + "\x03", FrameError::BadCrc},
      {"wrong CRC before structure", "\x02" "10" "0000\x03", FrameError::BadCrc},
      {"no FS", no_fs, FrameError::Malformed},
      {"letter for a sequence", framed("A", ""), FrameError::Malformed},
      {"sequence over 32 bits", framed("4294967296", ""), FrameError::Malformed},
      {"negative sequence", framed("-1", ""), FrameError::Malformed},
      {"lone plus", framed("+", ""), FrameError::Malformed},
      {"third number not a number", framed("1\x1dSA\x1dx", ""), FrameError::Malformed},
      {"fourth number too big", framed("1\x1dSA\x1d" "1\x1d" "99999999999", ""), FrameError::Malformed},
      {"inner blank", framed("1 2", ""), FrameError::Malformed},
  };
  for (const Case& c : cases) {
    const auto got = decode_frame(b(c.frame));
    if (c.error) {
      // error() is read only when decoding failed; a frame that decoded becomes an empty optional,
      // which then fails the comparison with the expected error.
      EXPECT_EQ(got.has_value() ? std::optional<FrameError>() : got.error(), c.error) << c.what;
    } else {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << name(got.error());
    }
  }
}

}  // namespace

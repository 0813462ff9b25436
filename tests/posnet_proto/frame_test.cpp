// Posnet frames byte for byte, and what the decoder makes of a printer's replies.

#include "bridge/fiscal/posnet_proto/frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "posnet_proto/framed.hpp"

namespace {

using namespace bridge::fiscal::posnet_proto;

using posnet_frames::framed;

// Copies each char of s into Bytes; a string_view made from a plain literal stops at its first
// NUL, so data that holds NUL bytes needs an explicit length.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// crc16 must agree with the bit-by-bit CRC in framed.hpp: 0x31C3 is the standard CRC-16/XMODEM
// check value for "123456789", and an empty input leaves the start value 0.
TEST(PosnetCrc, CheckValue) {
  EXPECT_EQ(crc16(bytes("123456789")), 0x31C3);
  EXPECT_EQ(crc16(Bytes{}), 0x0000);
}

TEST(PosnetEncode, SidWithToken5) {
  // STX, the command, TAB, "@" with the token padded to four digits, TAB, "#" with four hex CRC
  // digits over everything between STX and "#", then ETX.
  const Bytes expected = {0x02, 's', 'i', 'd', 0x09, '@', '0', '0', '0', '5', 0x09, '#', '1', '9', '5', '5', 0x03};
  EXPECT_EQ(encode_frame("sid", {}, 5), expected);
}

TEST(PosnetEncode, FieldsTokenAndBytesKeptAsGiven) {
  const Field fields[] = {{"na", {'K', 'a', 0xB3, '#', '\n', 'a'}}, {"vt", {'0'}}};
  const auto frame = encode_frame("trline", fields, 12345);  // written modulo 10000
  ASSERT_TRUE(frame.has_value());
  // framed() computes the expected CRC on its own, so 12345 must appear as "@2345", and the high
  // byte, '#' and LF in the value must pass through unchanged.
  EXPECT_EQ(*frame, framed("trline\tnaKa\xB3#\na\tvt0\t@2345\t"));
  // Without a token, and a command with "!" in front.
  EXPECT_EQ(encode_frame("!sprn", {}, std::nullopt), framed("!sprn\t"));
}

// Checks run over the command, then each field in order, name before value, and the first failure
// decides: a bad name wins over its own empty value, but an earlier empty value wins over a later
// bad name.
TEST(PosnetEncode, RefusalsNameTheFirstBadPart) {
  struct Case {
    const char* what;
    std::string command;
    std::vector<Field> fields;
    FrameError error;
  };
  // Names must be exactly two bytes with no blank, the command non-empty with no hyphen, and
  // values non-empty without TAB, ETX or DEL.
  const Case cases[] = {
      {"hyphen in command", "tr-end", {}, FrameError::IllegalByte},
      {"empty command", "", {}, FrameError::IllegalByte},
      {"one-character name", "trline", {{"n", bytes("x")}}, FrameError::IllegalByte},
      {"three-character name", "trline", {{"nam", bytes("x")}}, FrameError::IllegalByte},
      {"name with a blank", "trline", {{"n ", bytes("x")}}, FrameError::IllegalByte},
      {"empty value", "trline", {{"na", {}}}, FrameError::EmptyField},
      {"TAB in value", "trline", {{"na", bytes("a\tb")}}, FrameError::IllegalByte},
      {"ETX in value", "trline", {{"na", bytes("a\x03")}}, FrameError::IllegalByte},
      {"DEL in value", "trline", {{"na", bytes("a\x7F")}}, FrameError::IllegalByte},
      {"bad name before empty value", "trline", {{"x", {}}}, FrameError::IllegalByte},
      {"empty value before bad name", "trline", {{"na", {}}, {"x", bytes("1")}}, FrameError::EmptyField},
  };
  for (const auto& c : cases) {
    const auto r = encode_frame(c.command, c.fields, 1);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(name(FrameError::EmptyField), "EmptyField");
  EXPECT_EQ(name(FrameError::BadCrc), "BadCrc");
}

// A Reply holds the command, the remaining fields, the error number and the token. A "?" piece, or
// "er" in an ERR reply, gives the error and "@" gives the token; each is trimmed of blanks, and a
// later piece of the same kind replaces an earlier one. An ERR "er" that is not a number stays a
// field when it has letters, but is dropped when it only overflows 32 bits.
TEST(PosnetDecode, Replies) {
  struct Case {
    const char* what;
    Bytes frame;
    Reply expected;
  };
  const Case cases[] = {
      {"vatget with a rate and token 17",
       framed("vatget\tva23,00\t@0017\t"),
       {"vatget", {{"va", bytes("23,00")}}, std::nullopt, 17}},
      {"smallest frame", framed("x"), {"x", {}, std::nullopt, std::nullopt}},
      {"lower-case CRC digits", framed("scnt\tbn12\t", true), {"scnt", {{"bn", bytes("12")}}, std::nullopt, std::nullopt}},
      {"ERR with er and digits", framed("ERR\ter14\t"), {"ERR", {}, 14u, std::nullopt}},
      {"ERR with er and letters", framed("ERR\terxy\t"), {"ERR", {{"er", bytes("xy")}}, std::nullopt, std::nullopt}},
      {"er is an ordinary field outside ERR", framed("sid\ter14\t"), {"sid", {{"er", bytes("14")}}, std::nullopt, std::nullopt}},
      {"ERR with er beyond 32 bits", framed("ERR\ter99999999999\t"), {"ERR", {}, std::nullopt, std::nullopt}},
      {"error and token trimmed", framed("trline\t? 2041 \t@ 7\t"), {"trline", {}, 2041u, 7}},
      {"later pieces win", framed("ERR\t?3\ter14\t@1\t@2\t"), {"ERR", {}, 14u, 2}},
      {"empty pieces skipped, empty value kept",
       framed("scomm\t\t\tnu\tts0\t"),
       {"scomm", {{"nu", {}}, {"ts", bytes("0")}}, std::nullopt, std::nullopt}},
      {"no TAB at all", framed("sid"), {"sid", {}, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto r = decode_frame(c.frame);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(PosnetDecode, Refusals) {
  Bytes wrong_crc = framed("sid\tnmThermal\t");
  // Flips the last CRC digit, the byte just before ETX, to a different digit whatever it was, so
  // the layout stays sound and only the CRC check can refuse it.
  wrong_crc[wrong_crc.size() - 2] = wrong_crc[wrong_crc.size() - 2] == '0' ? '1' : '0';
  Bytes not_hex = framed("sid\t");
  // size()-3 is the third of the four CRC digits, and 'G' is not hexadecimal.
  not_hex[not_hex.size() - 3] = 'G';
  Bytes no_hash = framed("sid\t");
  // size()-6 is the '#' in front of the CRC digits.
  no_hash[no_hash.size() - 6] = '$';
  Bytes no_stx = framed("sid\t");
  no_stx[0] = 'x';
  // An empty body with a correct CRC, since crc16 of nothing is 0, is still Malformed: a reply
  // needs at least one command byte, so eight bytes, as in the "smallest frame" case, is the
  // least.
  Bytes seven = {STX, '#', '0', '0', '0', '0', ETX};

  struct Case {
    const char* what;
    Bytes frame;
    FrameError error;
  };
  // "?" takes plain digits within 32 bits (4294967296 is 2^32) and "@" within 16 bits (65536 is
  // 2^16). Unlike an overflowing "er", these refuse the whole frame, as does a piece too short for
  // a two-byte name.
  const Case cases[] = {
      {"seven bytes", seven, FrameError::Malformed},
      {"no STX", no_stx, FrameError::Malformed},
      {"no #", no_hash, FrameError::Malformed},
      {"CRC not hexadecimal", not_hex, FrameError::Malformed},
      {"wrong CRC", wrong_crc, FrameError::BadCrc},
      {"empty command", framed("\tnmx\t"), FrameError::Malformed},
      {"? with letters", framed("trline\t?ab\t"), FrameError::Malformed},
      {"? beyond 32 bits", framed("trline\t?4294967296\t"), FrameError::Malformed},
      {"? with a plus sign", framed("trline\t?+5\t"), FrameError::Malformed},
      {"@ with a plus sign", framed("sid\t@+7\t"), FrameError::Malformed},
      {"@ with nothing", framed("sid\t@\t"), FrameError::Malformed},
      {"@ beyond 16 bits", framed("sid\t@65536\t"), FrameError::Malformed},
      {"one-byte piece", framed("sid\tx\t"), FrameError::Malformed},
  };
  for (const auto& c : cases) {
    const auto r = decode_frame(c.frame);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(PosnetReply, TextAndNumber) {
  // Two nm fields and two pieces that look like bn: only the last, empty piece is named bn,
  // because " bn 42 " starts with a blank.
  const auto r = decode_frame(framed("sid\tnm  Thermal \xA3\xF3\x64\xBA \t bn 42 \tvr4.2\tnm second\tbn\t"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text("nm"), "Thermal Łód?");  // first field of the name, Windows-1250, trimmed
  EXPECT_EQ(r->number("bn"), std::nullopt);   // " bn 42 " is named " b"
  EXPECT_EQ(r->text("vr"), "4.2");
  EXPECT_EQ(r->number("vr"), std::nullopt);
  EXPECT_EQ(r->text("xx"), std::nullopt);

  const auto counts = decode_frame(framed("scnt\tbn 42 \trd\tpr+42\t"));
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->number("bn"), 42u);
  // An empty value is still a field: text gives "" where a missing name gives nothing, while
  // number gives nothing in both cases.
  EXPECT_EQ(counts->text("rd"), "");
  EXPECT_EQ(counts->number("rd"), std::nullopt);
  EXPECT_EQ(counts->number("pr"), std::nullopt);  // plain digits: no sign
}

TEST(PosnetRoundTrip, EncodedRequestsDecodeToTheirParts) {
  const Field fields[] = {{"to", bytes("4250")}, {"fp", bytes("5750")}, {"re", bytes("750")}};
  const auto frame = encode_frame("trend", fields, 9);
  ASSERT_TRUE(frame.has_value());
  const auto back = decode_frame(*frame);
  ASSERT_TRUE(back.has_value());
  // The token comes back as sent, and with no "?" or "er" piece the error stays empty.
  EXPECT_EQ(*back, (Reply{"trend", {fields[0], fields[1], fields[2]}, std::nullopt, 9}));
}

}  // namespace

// Packets byte for byte, and what the reader accepts from a printer. The CRC digits
// here were computed apart from this code (zlib's crc32 of the body bytes).

#include "bridge/fiscal/novitus_xml/packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace xml = bridge::fiscal::novitus_xml;
using xml::El;
using xml::PacketError;

// Converters between the reader's byte vectors and strings, so expected packets can be written as
// literals.
xml::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const xml::Bytes& b) { return {b.begin(), b.end()}; }

// The crc is written as eight lowercase hex digits, zero-padded (000a992b), and an empty body
// still gets one, 00000000, the crc32 of no bytes.
TEST(EncodePacket, WithAndWithoutCrc) {
  const std::vector<El> dle{El::make_short("dle")};
  EXPECT_EQ(text(xml::encode_packet(dle, true)), R"(<packet crc="4259d34e"><dle/></packet>)");
  EXPECT_EQ(text(xml::encode_packet(dle, false)), "<packet><dle/></packet>");
  EXPECT_EQ(text(xml::encode_packet({}, false)), "<packet></packet>");
  EXPECT_EQ(text(xml::encode_packet({}, true)), R"(<packet crc="00000000"></packet>)");
  const std::vector<El> leading_zeros{El::make_short("a").attr("n", "5892")};
  EXPECT_EQ(text(xml::encode_packet(leading_zeros, true)), R"(<packet crc="000a992b"><a n="5892"/></packet>)");
  // Elements made with make keep an explicit end tag even when empty, unlike those made with
  // make_short.
  const std::vector<El> two{El::make("info").attr("action", "checkout"), El::make("a").with_text("x")};
  EXPECT_EQ(text(xml::encode_packet(two, false)), R"(<packet><info action="checkout"></info><a>x</a></packet>)");
}

// The euro sign is written as ?, and the crc is taken over the bytes as sent, not over the UTF-8
// input.
TEST(EncodePacket, BodyIsWindows1250AndTheCrcCoversThoseBytes) {
  const std::vector<El> line{El::make("line").with_text("Zażółć €")};
  EXPECT_EQ(xml::encode_packet(line, true),
            bytes("<packet crc=\"3a23a941\"><line>Za\xbf\xf3\xb3\xe6 ?</line></packet>"));
  const std::vector<El> plain{El::make("line").with_text("Zażółć")};
  EXPECT_EQ(xml::encode_packet(plain, true),
            bytes("<packet crc=\"755a45dd\"><line>Za\xbf\xf3\xb3\xe6</line></packet>"));
}

TEST(DecodePacket, Cases) {
  const auto ok = std::optional<PacketError>();
  const auto malformed = std::optional(PacketError::Malformed);
  const auto bad_crc = std::optional(PacketError::BadCrc);
  struct Case {
    const char* what;
    std::string in;
    std::optional<PacketError> error;
    std::size_t elements = 0;
  };
  const std::string reply = R"(<info action="transaction" type="none"/>)";
  // The crc may be in either case, with a plus sign and blanks around it. A body opening with a
  // line break matches a crc taken with or without it, but a trailing line break is counted. An
  // empty, non-hex or over-32-bit crc is Malformed rather than BadCrc, and only the first crc
  // attribute counts. Bytes after the last </packet> are ignored, and since that last end tag
  // closes the body, an earlier </packet> inside it is a stray end tag.
  const Case cases[] = {
      {"crc in lower case", R"(<packet crc="56863d48">)" + reply + "</packet>", ok, 1},
      {"crc in upper case", R"(<packet crc="56863D48">)" + reply + "</packet>", ok, 1},
      {"crc with plus and blanks", R"(<packet crc=" +56863d48 ">)" + reply + "</packet>", ok, 1},
      {"no crc: no check", "<packet>" + reply + "</packet>", ok, 1},
      {"crc over the body without its line break", "<packet crc=\"56863d48\">\n" + reply + "</packet>", ok, 1},
      {"crc over the body with its line break", "<packet crc=\"f7c13b5c\">\n" + reply + "</packet>", ok, 1},
      {"crc over the body without trailing blanks", "<packet crc=\"56863d48\">" + reply + "\n</packet>", bad_crc},
      {"wrong crc", R"(<packet crc="56863d49">)" + reply + "</packet>", bad_crc},
      {"empty crc", R"(<packet crc="">)" + reply + "</packet>", malformed},
      {"crc not hexadecimal", R"(<packet crc="xyz">)" + reply + "</packet>", malformed},
      {"crc beyond 32 bits", R"(<packet crc="156863d48">)" + reply + "</packet>", malformed},
      {"empty body with crc 0", R"(<packet crc="0"></packet>)", ok, 0},
      {"blank body with crc 0", "<packet crc=\"0\">\r\n </packet>", ok, 0},
      {"only the first crc counts", R"(<packet crc="56863d48" crc="1">)" + reply + "</packet>", ok, 1},
      {"bytes after the last end tag", "<packet>" + reply + "</packet>junk<", ok, 1},
      {"last end tag is the end", "<packet><a>1</a></packet><b/></packet>", malformed},
      {"not a packet", "<pocket></pocket>", malformed},
      {"too short", "<packet", malformed},
      {"no end tag", "<packet>" + reply, malformed},
      {"only > is the end tag's", "<packet</packet>", malformed},
      {"header not an element", "<packet crc=>" + reply + "</packet>", malformed},
      {"unclosed element", "<packet><a><b></a></packet>", malformed},
      {"end tag does not match", "<packet><a></b></packet>", malformed},
      {"value without quotes", "<packet><a x=1/></packet>", malformed},
      {"text ends in a tag", "<packet><a x=\"1\"</packet>", malformed},
      {"attribute without =", "<packet><a x/></packet>", malformed},
      {"blank in an attribute name", "<packet><a x y=\"1\"/></packet>", malformed},
      {"empty element name", "<packet><>x</></packet>", malformed},
      {"stray end tag", "<packet></a></packet>", malformed},
      {"comments and instructions skipped", "<packet><?xml v?><!-- <x> --><a><!--c--></a><?p?></packet>", ok, 1},
      {"unterminated comment", "<packet><!-- x</packet>", malformed},
      {"unterminated instruction", "<packet><?x</packet>", malformed},
      {"other markup with <!", "<packet><!DOCTYPE x></packet>", malformed},
      {"text between elements dropped", "<packet>hello<a/>world<b/></packet>", ok, 2},
  };
  // Expected failures check both that nothing was decoded and the error kind; the guard keeps
  // error() from being read off a value when the first check already failed.
  for (const auto& c : cases) {
    const auto r = xml::decode_packet(bytes(c.in));
    if (c.error) {
      EXPECT_FALSE(r.has_value()) << c.what;
      if (!r) {
        EXPECT_EQ(r.error(), *c.error) << c.what;
      }
    } else {
      // ASSERT ends the whole test here, since r is dereferenced below.
      ASSERT_TRUE(r.has_value()) << c.what;
      EXPECT_EQ(r->size(), c.elements) << c.what;
    }
  }
}

// Both quote styles, hex references and &amp; are decoded. An element's text joins the pieces
// around its children and is trimmed, so the line breaks and blanks before ptu vanish.
TEST(DecodePacket, ReadsAttributesChildrenAndText) {
  const auto r = xml::decode_packet(bytes(
      "<packet>\n<taxrates action='get'>\n <ptu name=\"A\"> 23&#x2E;00 % </ptu><ptu name='B' q='say \"8\"'>8</ptu>"
      "x &amp; y</taxrates><dle papererror=\"no\"printererror=\"yes\"/></packet>"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  const El& rates = (*r)[0];
  EXPECT_EQ(rates.name, "taxrates");
  EXPECT_EQ(rates.get("action"), "get");
  EXPECT_EQ(rates.text, "x & y");
  EXPECT_FALSE(rates.self_closing);
  ASSERT_EQ(rates.children.size(), 2u);
  // In " 23&#x2E;00 % " the reference is decoded and both ends are trimmed.
  EXPECT_EQ(rates.children[0].text, "23.00 %");
  // A single-quoted value keeps the double quotes inside it.
  EXPECT_EQ(rates.children[1].get("q"), "say \"8\"");
  const El& dle = (*r)[1];
  EXPECT_TRUE(dle.self_closing);
  EXPECT_EQ(dle.get("printererror"), "yes");  // no blank needed between attributes
}

TEST(DecodePacket, BodyIsReadAsWindows1250) {
  // Attribute values go from Windows-1250 bytes to UTF-8 as the packet is read.
  const auto r = xml::decode_packet(bytes("<packet><a n=\"Za\xbf\xf3\xb3\xe6\"/></packet>"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].get("n"), "Zażółć");
}

// Builds a packet holding `depth` a elements, each nested in the one before.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<a>";
  for (std::size_t i = 0; i < depth; ++i) s += "</a>";
  return "<packet>" + s + "</packet>";
}

TEST(DecodePacket, NestingBeyondTheLimitIsMalformedNotAStackOverflow) {
  // Exactly kMaxDepth levels decode; one more is Malformed.
  EXPECT_TRUE(xml::decode_packet(bytes(nested(xml::kMaxDepth))).has_value());
  const auto deeper = xml::decode_packet(bytes(nested(xml::kMaxDepth + 1)));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error(), PacketError::Malformed);
  // Far deeper than any thread's stack could follow one frame per level.
  std::string junk = "<packet>";
  for (int i = 0; i < 200'000; ++i) junk += "<a>";
  junk += "</packet>";
  EXPECT_EQ(xml::decode_packet(bytes(junk)).error(), PacketError::Malformed);
}

TEST(Packet, WhatIsWrittenReadsBack) {
  const std::vector<El> sent{
      El::make("receipt").attr("action", "begin").attr("mode", "online"),
      El::make_short("item").attr("name", "Kawa \"duża\" & <ciastko>").attr("total", "12.50")
          .child(El::make_short("discount").attr("value", "1.00")),
      El::make("line").with_text("  "),
  };
  // Encoding with a crc and decoding again also checks that the reader accepts the encoder's own
  // crc.
  const auto back = xml::decode_packet(xml::encode_packet(sent, true));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  // Each double quote in a value comes back as two apostrophes, since the writer never emits a
  // double quote; & and < survive escaping.
  EXPECT_EQ((*back)[1].get("name"), "Kawa ''duża'' & <ciastko>");
  EXPECT_EQ((*back)[1].children.at(0).get("value"), "1.00");
  EXPECT_EQ((*back)[2].text, "");  // one blank, trimmed by the reader
}

TEST(Parser, SkipToMovesPastThePatternOrStays) {
  // On success skip_to leaves pos just after the pattern: --> ends at index 5 of ab-->cd. On
  // failure it returns nothing and pos stays.
  xml::Parser p{"ab-->cd"};
  ASSERT_TRUE(p.skip_to("-->").has_value());
  EXPECT_EQ(p.pos, 5u);
  EXPECT_FALSE(p.skip_to("-->").has_value());
  EXPECT_EQ(p.pos, 5u);
}

TEST(Parser, TopLevelTextComesBackRaw) {
  // At top level nodes() returns text untouched, neither entity-decoded nor trimmed, with the
  // element cut out, so the blanks on either side of <x/> stay as two.
  xml::Parser p{"a &amp; <x/> b"};
  const auto level = p.nodes();
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(level->text, "a &amp;  b");
  EXPECT_EQ(level->elements.size(), 1u);
}

}  // namespace

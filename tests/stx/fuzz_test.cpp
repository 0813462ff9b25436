// Arbitrary bytes from a device must never make a decoder read outside its input;
// the sanitizer build of this test proves it. Deterministic seeds, so a failure
// repeats. Beyond not crashing, each result is checked for what it promises.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/link/link.hpp"
#include "bridge/fiscal/stx/code_page.hpp"
#include "bridge/fiscal/stx/command.hpp"
#include "bridge/fiscal/stx/frame.hpp"

namespace {

using namespace bridge::fiscal;
using stx::Bytes;

// Random bytes that favour the ones the decoders look for.
class Source {
 public:
  // Each seed gives the same sequence of bytes on every run, so a failing input repeats.
  explicit Source(std::uint32_t seed) : rng_(seed) {}

  // A length from 0 to max_len is drawn first. Each step then appends the whole "</packet>" text
  // one time in ten, a byte from kSpecial three times in ten, and otherwise any byte. Output can
  // therefore reach nine times max_len.
  Bytes bytes(std::size_t max_len) {
    static constexpr std::uint8_t kSpecial[] = {0x02, 0x03, 0x06, 0x0A, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, '0', '+',
                                                'A',  'f',  ' ',  0xC2, 0xA0, 0xE2, 0x80, 0xF0, 0xFF, '<', '/'};
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_len)(rng_);
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
      switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
        case 0: out.insert(out.end(), kPacket.begin(), kPacket.end()); break;
        case 1:
        case 2:
        case 3: out.push_back(kSpecial[std::uniform_int_distribution<std::size_t>(0, std::size(kSpecial) - 1)(rng_)]); break;
        default: out.push_back(static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng_)));
      }
    }
    return out;
  }

  // A frame with a correct CRC around random header and payload bytes, so that the
  // decoder gets past its first checks.
  Bytes frame() {
    // Random header bytes may hold their own FS, so the decoder can split earlier. The CRC still
    // matches because it covers the whole body, and it is written in the lower-case digits the
    // decoder also accepts.
    Bytes body = bytes(12);
    body.push_back(stx::FS);
    const Bytes payload = bytes(40);
    body.insert(body.end(), payload.begin(), payload.end());
    char crc[5];
    std::snprintf(crc, sizeof crc, "%04x", stx::crc16(body));
    Bytes out{stx::STX};
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), crc, crc + 4);
    out.push_back(stx::ETX);
    return out;
  }

 private:
  static constexpr std::string_view kPacket = "</packet>";
  std::mt19937 rng_;
};

// This walks the string with utf8::next, stepping by each sequence's length, and fails at the
// first invalid one.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = bridge::utf8::next(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

// Every step of utf8::next counts as one character, valid or not, matching encode's one "?" per
// broken sequence.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += bridge::utf8::next(s, i).length;
  return n;
}

// Odd rounds feed well-formed frames and even rounds raw bytes. Every accepted frame must have a
// valid, non-empty UTF-8 status and a payload no longer than the input less its seven framing
// bytes.
TEST(Fuzz, FrameDecoder) {
  Source src(20240611);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    const Bytes input = i % 2 ? src.frame() : src.bytes(64);
    const auto frame = stx::decode_frame(input);
    if (!frame) continue;
    ++decoded;
    EXPECT_TRUE(valid_utf8(frame->status));
    EXPECT_FALSE(frame->status.empty());
    EXPECT_LE(frame->payload.size(), input.size() - 7);
  }
  // This guards that the per-frame checks above actually ran a meaningful number of times.
  EXPECT_GT(decoded, 100);  // the generator does reach the header reader
}

// With STX and ETX removed, encoding cannot fail: 80 steps of at most nine bytes stay under the
// 956-byte limit. The sequence also varies widely across rounds.
TEST(Fuzz, EncodeThenDecodeGivesThePayloadBack) {
  Source src(7);
  for (int i = 0; i < 5000; ++i) {
    Bytes payload = src.bytes(80);
    std::erase_if(payload, [](std::uint8_t b) { return b == stx::STX || b == stx::ETX; });
    const auto frame = stx::encode_frame(static_cast<std::uint32_t>(i * 7919), payload);
    ASSERT_TRUE(frame.has_value());
    const auto back = stx::decode_frame(*frame);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->sequence, static_cast<std::uint32_t>(i * 7919));
    EXPECT_EQ(back->payload, payload);
  }
}

// An error reply never carries fields and a success never carries a message. No subfield can be
// tagged RS, because RS bytes are where the splits fall and empty parts are dropped.
TEST(Fuzz, RepliesAndSubfields) {
  Source src(99);
  for (int i = 0; i < 20000; ++i) {
    const Bytes input = src.bytes(64);
    const stx::Reply r = stx::Reply::parse(input);
    if (r.code) {
      EXPECT_TRUE(valid_utf8(*r.code));
      EXPECT_TRUE(r.fields.empty());
      if (r.message) {
        EXPECT_TRUE(valid_utf8(*r.message));
      }
    } else {
      EXPECT_FALSE(r.message.has_value());
    }
    for (const auto& f : stx::subfields(input)) EXPECT_NE(f.tag, stx::RS);
  }
}

// For every page, decoding any bytes gives valid UTF-8 with exactly one character per byte.
// Encoding the same bytes read as text gives one byte per character, none below 0x20 and none
// equal to 0x7F.
TEST(Fuzz, CodePages) {
  Source src(4242);
  for (int i = 0; i < 5000; ++i) {
    const Bytes input = src.bytes(64);
    for (const stx::CodePage page : {stx::CodePage::Cp1250, stx::CodePage::Cp852, stx::CodePage::Mazovia}) {
      const std::string text = page.decode(input);
      EXPECT_TRUE(valid_utf8(text));
      EXPECT_EQ(characters(text), input.size());
      const std::string_view as_text(reinterpret_cast<const char*>(input.data()), input.size());
      const Bytes encoded = page.encode(as_text);
      EXPECT_EQ(encoded.size(), characters(as_text));
      for (std::uint8_t b : encoded) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << int(b);
    }
  }
}

// For each of six framings, any bounds found must start inside the input, and a complete frame
// must end no earlier than its start and no later than the input's end.
TEST(Fuzz, FramingBounds) {
  Source src(31337);
  const link::Framing framings[] = {link::Framing::stx_etx(),        link::Framing::packet(),
                                    link::Framing::text_line(),      link::Framing::stx_cr(),
                                    link::Framing::terminator(0x06), link::Framing::fixed(0x02, 13)};
  for (int i = 0; i < 20000; ++i) {
    const Bytes input = src.bytes(48);
    for (const link::Framing& f : framings) {
      const auto b = f.bounds(input);
      if (!b) continue;
      EXPECT_LT(b->start, input.size());
      if (b->complete) {
        EXPECT_LE(b->start, b->end);
        EXPECT_LE(b->end, input.size());
      }
    }
  }
}

}  // namespace

// Arbitrary bytes from a printer must never make the Posnet decoder read outside its
// input (the sanitizer build proves it), and every reply it gives keeps its promises.
// Deterministic seeds, so a failure repeats.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/posnet_proto/frame.hpp"
#include "bridge/fiscal/posnet_proto/values.hpp"
#include "posnet_proto/framed.hpp"

namespace {

using namespace bridge::fiscal::posnet_proto;

// Seeded, so a failing run repeats; pick(max) is uniform over 0..max inclusive, which makes
// pick(1) a coin toss.
class Source {
 public:
  explicit Source(std::uint32_t seed) : rng_(seed) {}

  // Makes up to max_len bytes. One time in four (pick(3) == 0) a byte takes any value, and
  // otherwise it is one of kSpecial, so framing bytes and reply markers turn up far more often
  // than chance gives.
  Bytes bytes(std::size_t max_len) {
    static constexpr std::uint8_t kSpecial[] = {STX, ETX, TAB, '#', '?', '@', 'e', 'r', '0', '9', ' ', 0xB3, 0xC2, 0xFF};
    const std::size_t n = pick(max_len);
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(pick(3) == 0 ? static_cast<std::uint8_t>(pick(255))
                                 : kSpecial[pick(std::size(kSpecial) - 1)]);
    }
    return out;
  }

  // A body with a correct CRC, so the decoder reaches its piece reader.
  Bytes frame() {
    Bytes body = bytes(40);
    // Half the bodies start as an ERR reply, so the decoder's ERR handling of "er" is reached as
    // well.
    if (pick(1)) body.insert(body.begin(), {'E', 'R', 'R', TAB});
    return posnet_frames::framed(body);
  }

  std::size_t pick(std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng_); }

 private:
  std::mt19937 rng_;
};

// A string counts as valid when the lossy conversion gives it back unchanged.
bool valid_utf8(std::string_view s) { return bridge::utf8::lossy(s) == s; }

TEST(PosnetFuzz, Decoder) {
  Source src(20261214);
  int decoded = 0;
  for (int i = 0; i < 30000; ++i) {
    // Two inputs in three are correctly framed bodies, and the third is raw bytes.
    const Bytes input = i % 3 ? src.frame() : src.bytes(48);
    const auto r = decode_frame(input);
    if (!r) continue;
    ++decoded;
    EXPECT_FALSE(r->command.empty());
    EXPECT_TRUE(valid_utf8(r->command));
    std::size_t field_bytes = 0;
    for (const auto& f : r->fields) {
      EXPECT_TRUE(valid_utf8(f.name));
      field_bytes += f.value.size();
      // text must find every field the reply lists, by that field's own name, and give valid UTF-8
      // for it.
      const auto t = r->text(f.name);
      ASSERT_TRUE(t.has_value());
      EXPECT_TRUE(valid_utf8(*t));
    }
    // The framing takes seven bytes (STX, '#', four CRC digits, ETX), so all the values together
    // cannot be longer than what is left.
    EXPECT_LE(field_bytes, input.size() - 7);
  }
  EXPECT_GT(decoded, 1000);  // the generator does get past the CRC
}

TEST(PosnetFuzz, EncodedRequestsDecodeBack) {
  Source src(77);
  int encoded = 0;
  for (int i = 0; i < 10000; ++i) {
    std::vector<Field> fields;
    for (std::size_t k = src.pick(3); k > 0; --k) {
      Bytes value = src.bytes(12);
      // Drops control bytes and DEL, so the test treats an empty value as the only thing the
      // encoder can refuse.
      std::erase_if(value, [](std::uint8_t b) { return b < 0x20 || b == 0x7F; });
      fields.push_back({std::string(1, static_cast<char>('a' + src.pick(25))) + "x", value});
    }
    const std::optional<std::uint16_t> token =
        src.pick(1) ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(src.pick(9999))) : std::nullopt;
    const auto frame = encode_frame("trline", fields, token);
    const bool any_empty = std::ranges::any_of(fields, [](const Field& f) { return f.value.empty(); });
    if (any_empty) {
      EXPECT_EQ(frame.error(), FrameError::EmptyField);
      continue;
    }
    ASSERT_TRUE(frame.has_value());
    ++encoded;
    const auto back = decode_frame(*frame);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->token, token);
    EXPECT_EQ(back->fields, fields);
  }
  EXPECT_GT(encoded, 1000);
}

TEST(PosnetFuzz, TextsStayPrintable) {
  Source src(5);
  for (int i = 0; i < 10000; ++i) {
    const Bytes input = src.bytes(60);
    const std::string_view as_text(reinterpret_cast<const char*>(input.data()), input.size());
    const std::size_t max = src.pick(45);
    const Bytes out = text(as_text, max);
    EXPECT_FALSE(out.empty());
    // The result is never empty, so when max is 0 one byte is still allowed.
    EXPECT_LE(out.size(), std::max<std::size_t>(max, 1));
    for (std::uint8_t b : out) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << int(b);
    EXPECT_FALSE(rate(as_text).empty());
  }
}

}  // namespace

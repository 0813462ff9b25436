// Whatever a printer sends, the packet reader must stay inside its input and give an
// element list or an error; the sanitizer build of this test proves the first part.
// Fixed seeds, so a failure repeats.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/novitus_xml/packet.hpp"

namespace {

namespace xml = bridge::fiscal::novitus_xml;

class Source {
 public:
  explicit Source(std::uint32_t seed) : rng_(seed) {}

  // Markup-heavy noise: tokens the reader looks for, mixed with arbitrary bytes.
  std::string body(std::size_t max_tokens) {
    static constexpr std::string_view kTokens[] = {
        "<",  ">",   "</", "/>", "=",   "\"",   "'",      " ",     "\n",   "&",   ";",    "#x", "#",  "<a",
        "</a>", "<b x='1'>", "</b>", "<!--", "-->", "<?",    "?>",  "&amp;", "&#65;", "crc", "a", "\xb9", "\x01",
        "<packet", "</packet>"};
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_tokens)(rng_);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::uniform_int_distribution<int>(0, 4)(rng_) == 0) {
        out += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng_));
      } else {
        out += kTokens[std::uniform_int_distribution<std::size_t>(0, std::size(kTokens) - 1)(rng_)];
      }
    }
    return out;
  }

  // Well-formed markup, nested up to `depth`, with a token of noise now and then.
  std::string tree(int depth) {
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, 3)(rng_);
    for (int i = 0; i < n; ++i) {
      const std::string name = rng_() % 2 ? "info" : "ptu";
      out += "<" + name;
      if (rng_() % 2) out += " action=\"" + body(2) + "\"";
      if (depth == 0 || rng_() % 3 == 0) {
        out += "/>";
      } else {
        out += ">" + (rng_() % 2 ? body(2) : std::string()) + tree(depth - 1) + "</" + name + ">";
      }
      if (rng_() % 8 == 0) out += body(1);
    }
    return out;
  }

  // A packet whose crc is right about half the time, so the body reader is reached.
  xml::Bytes packet() {
    const std::string b = rng_() % 2 ? tree(4) : body(40);
    const xml::Bytes raw(b.begin(), b.end());
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(xml::crc32(raw)));
    std::string head;
    switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
      case 0: head = "<packet>"; break;
      case 1: head = std::string("<packet crc=\"") + crc + "\">"; break;
      case 2: head = "<packet crc=\"" + body(2) + "\">"; break;
      default: head = body(3);
    }
    const std::string all = head + b + (rng_() % 4 ? "</packet>" : body(2));
    return {all.begin(), all.end()};
  }

 private:
  std::mt19937 rng_;
};

bool valid_utf8(const std::string& s) { return bridge::utf8::lossy(s) == s; }

// Within the nesting limit, names never empty, texts read as trimmed UTF-8.
void expect_well_read(const xml::El& el, std::size_t depth) {
  EXPECT_LE(depth, xml::kMaxDepth);
  EXPECT_FALSE(el.name.empty());
  EXPECT_TRUE(valid_utf8(el.text));
  EXPECT_EQ(bridge::utf8::trim(el.text), el.text);
  for (const auto& [n, v] : el.attrs) EXPECT_TRUE(!n.empty() && valid_utf8(v));
  for (const auto& c : el.children) expect_well_read(c, depth + 1);
}

TEST(Fuzz, PacketReader) {
  Source src(20261214);
  int decoded = 0, with_elements = 0;
  for (int i = 0; i < 30000; ++i) {
    const auto input = src.packet();
    const auto r = xml::decode_packet(input);
    if (!r) continue;
    ++decoded;
    if (!r->empty()) ++with_elements;
    for (const auto& el : *r) expect_well_read(el, 1);
  }
  EXPECT_GT(decoded, 1000);  // the generator does reach the body reader
  EXPECT_GT(with_elements, 100);
}

TEST(Fuzz, EntitiesAndCleaning) {
  Source src(77);
  for (int i = 0; i < 20000; ++i) {
    const std::string in = src.body(20);
    const std::string decoded = xml::decode_entities(in);
    EXPECT_LE(decoded.size(), in.size() + 4);  // a reference never grows the text much
    const std::string cleaned = xml::clean(in);
    EXPECT_TRUE(cleaned.empty() || (cleaned.front() != ' ' && cleaned.back() != ' '));
    EXPECT_EQ(xml::escape(in).find('"'), std::string::npos);
  }
}

}  // namespace

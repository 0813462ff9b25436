// The static configuration and the built-in page table.

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "lib/context.hpp"
#include "script_digest.hpp"
#include "lib/page.hpp"

namespace {

namespace fs = std::filesystem;
using app_test::sha256_source;
using bridge::app::Context;

// Reads a file from the build's dist folder as raw bytes. A missing file records a failure that
// names it and returns an empty string, so the comparison that follows fails too instead of the
// test stopping here.
std::string dist_file(const std::string& name) {
  std::ifstream in(fs::path(DIST_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Context& context() {
  // Built once and shared by every test in this file. A failed build throws with its error text,
  // so each test that calls this fails rather than using a context that was never built.
  static const Context built = [] {
    auto c = bridge::app::build_context();
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }();
  return built;
}

TEST(Page, EveryFileIsServedWhole) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/scale.js", "text/javascript; charset=utf-8"},
      {"/scale-i18n.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = context().pages.serve(c.path);
    ASSERT_TRUE(response.has_value()) << response.error();
    // The leading slash is dropped to name the dist file: "/app.js" is compared with dist's
    // "app.js", byte for byte.
    EXPECT_EQ(response->body, dist_file(std::string(c.path).substr(1)));
    EXPECT_EQ(response->content_type, c.type);
    // Only HTML responses carry the policy.
    EXPECT_EQ(response->csp.empty(), std::string(c.path) != "/index.html");
  }
}

TEST(Page, UnknownPathsGetTheIndex) {
  const std::string index = dist_file("index.html");
  // Lookup is exact and case-sensitive. Anything not in the table falls back to the index with the
  // HTML type and the table's own policy. That includes "/", "", "/APP.JS", a trailing slash, a
  // missing leading slash and a "..".
  for (const char* path : {"/", "", "/missing.html", "/APP.JS", "app.js", "/app.js/", "/dist/app.js", "/../app.js",
                           "/index.htm"}) {
    SCOPED_TRACE(path);
    auto response = context().pages.serve(path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, index);
    EXPECT_EQ(response->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(response->csp, context().pages.csp());
  }
}

TEST(Page, PolicyListsTheDigestsOfTheServedScripts) {
  std::string digests;
  // The policy must list the digests in this order, each after one space, between "script-src
  // 'self'" and the following directive.
  for (const char* path : {"/scale-i18n.js", "/app.js", "/scale.js"}) {
    auto script = context().pages.serve(path);
    ASSERT_TRUE(script.has_value());
    digests += " " + sha256_source(script->body);
  }
  const std::string expected = "default-src 'self'; script-src 'self'" + digests +
                               "; style-src 'self'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";
  auto index = context().pages.serve("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->csp, expected);
  // Each source is 'sha256-' and 44 characters of base64, within apostrophes.
  EXPECT_EQ(sha256_source("").size(), 53u);
}

// Decoding succeeds only when the output is exactly the stated size. One byte fewer or more fails,
// and so does a stream cut in half.
TEST(Page, BrotliStreamsDecodeOnlyToTheirExactSize) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(text.size()));
  // The size goes in as the buffer's capacity and comes back as the compressed length, which the
  // resize then keeps.
  std::size_t packed_size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &packed_size, packed.data()));
  packed.resize(packed_size);

  auto decoded = bridge::app::brotli_decode(packed, text.size());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, text);

  EXPECT_FALSE(bridge::app::brotli_decode(packed, text.size() - 1).has_value());
  EXPECT_FALSE(bridge::app::brotli_decode(packed, text.size() + 1).has_value());
  auto cut = packed;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(bridge::app::brotli_decode(cut, text.size()).has_value());
  auto flipped = packed;
  flipped[flipped.size() / 2] ^= 0x5a;
  auto damaged = bridge::app::brotli_decode(flipped, text.size());
  // A damaged stream may still decode to something. The check therefore accepts either an error or
  // text that differs from the original.
  EXPECT_TRUE(!damaged.has_value() || *damaged != text);
}

TEST(Page, TableWithoutIndexAnswersAnError) {
  // A default-built table has no index to fall back to, so even "/index.html" yields an error.
  bridge::app::PageTable empty;
  EXPECT_FALSE(empty.serve("/index.html").has_value());
}

TEST(StaticConfiguration, WindowAndIcon) {
  const Context& c = context();
  EXPECT_EQ(c.product_name, "Corvelin Dozez Udirur");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.corvelin.dozez-udirur");
  EXPECT_TRUE(c.global_script);
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].url, "index.html");
  EXPECT_EQ(c.windows[0].title, "Corvelin Dozez Udirur");
  EXPECT_EQ(c.windows[0].width, 720.0);
  EXPECT_EQ(c.windows[0].height, 640.0);
  EXPECT_TRUE(c.windows[0].create);
  EXPECT_EQ(c.icon.width, 32u);
  EXPECT_EQ(c.icon.height, 32u);
  // A 32 by 32 picture at 4 bytes a pixel (RGBA) is 4096 bytes.
  EXPECT_EQ(c.icon.rgba.size(), 4096u);

  // The page the window shows is the one with the product's title.
  auto index = c.pages.serve("/" + c.windows[0].url);
  ASSERT_TRUE(index.has_value());
  // The window's url "index.html" becomes "/index.html" here, the same path the table serves.
  EXPECT_NE(index->body.find("<title>Corvelin Dozez Udirur</title>"), std::string::npos);
}

TEST(StaticConfiguration, IconMustDecodeToTheWantedSize) {
  const std::string png = [] {
    // The icons folder sits beside the dist folder. A missing file reads as empty, and the decode
    // assertion below then fails.
    std::ifstream in(fs::path(DIST_DIR).parent_path() / "icons" / "128x128.png", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  const auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  auto big = bridge::app::decode_icon(bytes(png), 128, 128);
  ASSERT_TRUE(big.has_value()) << big.error();
  // 128 × 128 pixels × 4 bytes comes to 65536 bytes.
  EXPECT_EQ(big->rgba.size(), 128u * 128u * 4u);
  // A picture of the wrong size is refused, as are a file cut short after 24 bytes and bytes that
  // are no picture at all.
  EXPECT_FALSE(bridge::app::decode_icon(bytes(png), 32, 32).has_value());
  EXPECT_FALSE(bridge::app::decode_icon(bytes(png.substr(0, 24)), 128, 128).has_value());
  EXPECT_FALSE(bridge::app::decode_icon(bytes("not a picture"), 128, 128).has_value());
}

}  // namespace

#pragma once
// The page files and the application icon as built into the program. The
// definitions are generated from dist/ and icons/ by tools/embed_page.

#include <cstddef>
#include <span>
#include <string_view>

namespace bridge::app::page_data {

struct EmbeddedFile {
  std::string_view path;                  // "/index.html"
  std::span<const unsigned char> brotli;  // one Brotli stream
  std::size_t size;                       // bytes once decompressed
};

struct ScriptDigest {
  std::string_view path;    // "/app.js"
  std::string_view source;  // "'sha256-<base64>'"
};

extern const std::span<const EmbeddedFile> files;
// In the order the page's policy lists them.
extern const std::span<const ScriptDigest> script_digests;
// The 32 by 32 window icon, PNG.
extern const std::span<const unsigned char> icon_png;

}  // namespace bridge::app::page_data

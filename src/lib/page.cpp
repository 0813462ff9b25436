/*
 * Serves the built-in page from a table of Brotli-compressed files. serve looks a path up, falls
 * back to "/index.html", decodes the stream to its recorded size and picks the content type by
 * extension. It attaches the stored policy only to HTML. The policy text is built separately by
 * content_security_policy.
 */
#include "lib/page.hpp"

#include <brotli/decode.h>

namespace bridge::app {

PageTable::PageTable(std::span<const page_data::EmbeddedFile> files, std::string csp)
    : files_(files), csp_(std::move(csp)) {}

std::expected<PageResponse, std::string> PageTable::serve(std::string_view path) const {
  const page_data::EmbeddedFile* found = nullptr;
  const page_data::EmbeddedFile* index = nullptr;
  // The loop never stops early, so a path listed twice resolves to its last entry.
  for (const auto& file : files_) {
    if (file.path == path) found = &file;
    if (file.path == "/index.html") index = &file;
  }
  if (!found) found = index;
  if (!found) return std::unexpected("the page has no /index.html");
  auto body = brotli_decode(found->brotli, found->size);
  if (!body) return std::unexpected(std::string(found->path) + ": " + body.error());
  PageResponse response{std::move(*body), content_type(found->path), {}};
  // Testing the prefix matches "text/html; charset=utf-8", the only HTML type content_type gives.
  if (response.content_type.starts_with("text/html")) response.csp = csp_;
  return response;
}

std::string content_security_policy(std::span<const std::string> directives,
                                    std::span<const page_data::ScriptDigest> digests) {
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
    // For example, "script-src 'self'" becomes "script-src 'self' 'sha256-…'"; "script-src-elem"
    // is not matched because it lacks the space.
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      for (const auto& digest : digests) {
        out += ' ';
        out += digest.source;
      }
    }
  }
  return out;
}

std::string content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> stream, std::size_t size) {
  // One byte of room beyond `size` tells a longer stream apart from an exact one.
  std::string out(size + 1, '\0');
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(stream.size(), stream.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("corrupt Brotli stream");
  // A stream that decodes short also ends here, for example 8 bytes against a size of 10.
  if (decoded != size) return std::unexpected("Brotli stream of unexpected length");
  out.resize(size);
  return out;
}

}  // namespace bridge::app

#pragma once
// The built-in page: files looked up by path, served decompressed, with the
// content-security policy on HTML responses.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/page_data.hpp"

namespace bridge::app {

struct PageResponse {
  std::string body;
  std::string content_type;
  std::string csp;  // empty: no policy header (only HTML responses carry one)
};

class PageTable {
 public:
  PageTable() = default;
  PageTable(std::span<const page_data::EmbeddedFile> files, std::string csp);

  // A path that is not in the table is answered with "/index.html".
  std::expected<PageResponse, std::string> serve(std::string_view path) const;
  const std::string& csp() const { return csp_; }

 private:
  std::span<const page_data::EmbeddedFile> files_;
  std::string csp_;
};

// The policy header: the directives joined by "; ", with the script digests
// added to script-src in the order given.
std::string content_security_policy(std::span<const std::string> directives,
                                    std::span<const page_data::ScriptDigest> digests);

// By file extension; what is not HTML, JavaScript or CSS is plain bytes.
std::string content_type(std::string_view path);

// One Brotli stream that must decode to exactly `size` bytes.
std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> stream, std::size_t size);

}  // namespace bridge::app

#pragma once
// Reading outside bytes as UTF-8 text.

#include <string>
#include <string_view>

namespace bridge::utf8 {

// The bytes as UTF-8, with every invalid sequence replaced by U+FFFD: each maximal
// subpart of an ill-formed sequence becomes one replacement character, as Unicode
// recommends, so the result never depends on what follows a broken sequence.
std::string lossy(std::string_view bytes);

}  // namespace bridge::utf8

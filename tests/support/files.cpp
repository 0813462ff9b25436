/*
 * Reads the whole file through a binary stream, so no newline translation changes its bytes.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>

namespace testing_support {

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support

#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// The whole file as bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

}  // namespace testing_support

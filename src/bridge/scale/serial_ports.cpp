/*
 * Lists the device files in a directory whose names look like serial ports, sorted by name and
 * returned as full paths; an unreadable directory gives an empty list, and an error during listing
 * ends it early.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "bridge/common/utf8.hpp"
#include "bridge/scale/scale.hpp"

namespace bridge::scale {

namespace {

// USB adapters under Linux and macOS names, and the built-in ports ttyS0 to ttyS9.
constexpr std::array<std::string_view, 6> kPrefixes = {"ttyUSB",      "ttyACM",  "cu.usbserial",
                                                       "cu.usbmodem", "cu.SLAB", "cu.wchusbserial"};

bool likely_serial(std::string_view name) {
  if (std::ranges::any_of(kPrefixes, [&](std::string_view p) { return name.starts_with(p); })) return true;
  // Only names of at most five bytes pass, so ttyS0 to ttyS9 are kept while ttyS10 is dropped.
  return name.starts_with("ttyS") && name.size() <= 5;
}

}  // namespace

std::vector<std::string> serial_ports(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names that utf8::lossy would alter are skipped, so each returned path survives that
    // conversion unchanged.
    if (utf8::lossy(name) != name || !likely_serial(name)) continue;
    names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back((dir / name).string());
  return paths;
}

}  // namespace bridge::scale

#pragma once
// The static application configuration: fixed at build time, built once at
// start-up and handed to the desktop shell.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/page.hpp"

namespace bridge::app {

inline constexpr std::string_view product_name = "Corvelin Dozez Udirur";
inline constexpr std::string_view product_version = "0.1.0";
// Names the per-user configuration folder that holds the settings file.
inline constexpr std::string_view app_identifier = "com.corvelin.dozez-udirur";

// The shell serves the built-in page under its own scheme, marked secure.
inline constexpr std::string_view page_scheme = "dozez";
// Command calls travel over WebKit's script message channel, not over a URL; this
// origin only stands in the policy's connect-src so the page may name the endpoint.
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path of the page table, relative to the page root
  std::string title;
  double width = 0;
  double height = 0;
  bool create = true;  // made when the event loop is ready, before setup runs
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  bool global_script = true;  // the page gets the shell's command-call object
  std::vector<WindowConfig> windows;
  Icon icon;
  std::vector<std::string> csp_directives;
  PageTable pages;
};

// Builds the configuration of this program from the data built into it. Fails
// only when that data is unusable (e.g. an icon that does not decode).
std::expected<Context, std::string> build_context();

// A PNG image as RGBA; the image must have exactly the given size.
std::expected<Icon, std::string> decode_icon(std::span<const unsigned char> png, std::uint32_t width,
                                             std::uint32_t height);

}  // namespace bridge::app

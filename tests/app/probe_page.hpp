#pragma once
// A page of the test's own for the real window, packed as the program packs its
// page, and the wait for the child process that shows it.

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/call.hpp"
#include "lib/context.hpp"
#include "lib/page.hpp"
#include "script_digest.hpp"

namespace app_test {

inline std::vector<unsigned char> brotli(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Serves `index` as "/index.html" and `script` as "/probe.js", whose digest the
// policy lists. For the child process that runs the window: the page lives as long
// as the process.
inline void use_probe_page(bridge::app::Context& context, const std::string& index, const std::string& script) {
  struct Page {
    std::string index, script;
    std::vector<unsigned char> packed_index, packed_script;
    std::string digest;
    bridge::app::page_data::EmbeddedFile files[2];
    bridge::app::page_data::ScriptDigest digests[1];
  };
  auto* page = new Page{index, script, brotli(index), brotli(script), sha256_source(script), {}, {}};
  page->files[0] = {"/index.html", page->packed_index, page->index.size()};
  page->files[1] = {"/probe.js", page->packed_script, page->script.size()};
  page->digests[0] = {"/probe.js", page->digest};
  context.pages =
      bridge::app::PageTable(page->files, bridge::app::content_security_policy(context.csp_directives, page->digests));
}

// For the child that runs the window: the display, and a home with its settings,
// data and cache directories under `dir`.
inline void use_display_and_home(const std::string& display, const std::filesystem::path& dir) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
}

// The probe's last call: writes its argument "results" to `path` and ends the
// shell's event loop once the answer is on its way.
inline void report_and_quit(const bridge::app::Call& call, const std::filesystem::path& path) {
  std::ofstream out(path);
  if (auto* v = call.argument("results")) out << bridge::json::dump_compact(*v);
  out.close();
  call.reply().resolve(bridge::json::Value(nullptr));
  g_idle_add(
      [](gpointer) -> gboolean {
        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The child's wait status, or nothing when it has not ended within `limit` (it is
// killed then).
inline std::optional<int> wait_child(pid_t child, std::chrono::milliseconds limit) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

}  // namespace app_test

// The built-in page itself in the real window (WebKitGTK) with the program's own
// command handler: a printer added through the form reaches the settings file, and
// a job server that cannot listen is shown in place of the address.

#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/common/fd.hpp"
#include "bridge/config/config.hpp"
#include "display.hpp"
#include "lib/commands.hpp"
#include "lib/gtk/gtk_shell.hpp"
#include "lib/settings.hpp"
#include "probe_page.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::read_bytes;

// Plays the member of staff: waits for the pairing code, fills in the printer form,
// sends it, and reports the row that the page then shows.
const char* const drive_script = R"js("use strict";
(async () => {
  const until = async (find) => {
    for (let i = 0; i < 400; i++) {
      const found = find();
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  };
  const form = document.querySelector("#add");
  const code = await until(() => /^[A-Z2-9]{8}$/.test(document.querySelector("#token").textContent));
  const ready = await until(() => !form.querySelector("button[type=submit]").disabled);
  form.elements.role.value = "kitchen";
  form.elements.name.value = "Kitchen line";
  form.elements.kind.value = "network";
  form.elements.kind.dispatchEvent(new Event("change", { bubbles: true }));
  form.elements.host.value = "127.0.0.1";
  form.querySelector("button[type=submit]").click();
  const rowText = (li) => {
    const copy = li.cloneNode(true);
    copy.querySelectorAll("button").forEach((b) => b.remove());
    return copy.textContent;
  };
  const row = await until(() =>
    [...document.querySelectorAll("#printers li")].map(rowText).find((t) => t.includes("Kitchen line")));
  const reset = await until(() => form.elements.name.value === "");
  await window.__DOZEZ__.invoke("report", {
    results: { code, ready: !!ready, row, reset: !!reset },
  });
})();
)js";

// Waits for the first status and then for the address line to say that the job
// server does not listen, and reports what that line shows.
const char* const read_address_script = R"js("use strict";
(async () => {
  const until = async (find) => {
    for (let i = 0; i < 200; i++) {
      const found = find();
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  };
  const line = document.querySelector("#address").parentElement;
  await until(() => /^[A-Z2-9]{8}$/.test(document.querySelector("#token").textContent));
  await until(() => line.textContent.startsWith("Not listening"));
  await window.__DOZEZ__.invoke("report", {
    results: { line: line.textContent.replace(/\s+/g, " ").trim(), bad: line.classList.contains("bad") },
  });
})();
)js";

// The real page files, with the driving script added after the page's own.
void use_real_page_with_driver(bridge::app::Context& context, const char* driver) {
  struct Page {
    std::vector<std::string> paths, texts;
    std::vector<std::vector<unsigned char>> packed;
    std::vector<std::string> digests;
    std::vector<bridge::app::page_data::EmbeddedFile> files;
    std::vector<bridge::app::page_data::ScriptDigest> scripts;
  };
  auto* page = new Page;
  for (const char* name : {"index.html", "style.css", "scale-i18n.js", "app.js", "scale.js"}) {
    std::string text = read_bytes(fs::path(DIST_DIR) / name);
    if (std::string(name) == "index.html") {
      const auto end = text.rfind("</body>");
      text.insert(end == std::string::npos ? text.size() : end, "<script src=\"/drive.js\"></script>\n");
    }
    page->paths.push_back(std::string("/") + name);
    page->texts.push_back(std::move(text));
  }
  page->paths.push_back("/drive.js");
  page->texts.push_back(driver);
  for (std::size_t i = 0; i < page->texts.size(); ++i) {
    page->packed.push_back(app_test::brotli(page->texts[i]));
    if (page->paths[i].ends_with(".js")) page->digests.push_back(app_test::sha256_source(page->texts[i]));
  }
  std::size_t digest = 0;
  for (std::size_t i = 0; i < page->texts.size(); ++i) {
    page->files.push_back({page->paths[i].c_str(), page->packed[i], page->texts[i].size()});
    if (page->paths[i].ends_with(".js")) page->scripts.push_back({page->paths[i].c_str(), page->digests[digest++]});
  }
  context.pages = bridge::app::PageTable(page->files,
                                         bridge::app::content_security_policy(context.csp_directives, page->scripts));
}

// The child: the program's commands, the real page with `driver`, the given setup, and
// a "report" command that writes the results and leaves the window up for the
// screenshot.
[[noreturn]] void run_window(const fs::path& results, const char* driver, bridge::app::SetupStep setup) {
  auto context = bridge::app::build_context();
  if (!context) std::_Exit(3);
  use_real_page_with_driver(*context, driver);
  auto commands = bridge::app::command_handler();
  bridge::app::Builder builder;
  builder
      .invoke_handler([commands, results](bridge::app::Call& call) {
        if (call.command() != "report") return commands(call);
        const fs::path partial = results.string() + ".part";
        std::ofstream(partial) << bridge::json::dump_compact(*call.argument("results"));
        fs::rename(partial, results);
        call.reply().resolve(bridge::json::Value(nullptr));
        return true;
      })
      .setup(std::move(setup));
  bridge::app::gtk::run_shell(std::move(builder), std::move(*context));
}

// Runs the window in a child process until the page reports; the results, or nothing.
std::optional<bridge::json::Value> report_of_window(const testing_support::Xvfb& x, const fs::path& home,
                                                    const char* driver, bridge::app::SetupStep setup,
                                                    const std::string& screenshot) {
  const fs::path results = home / "results.json";
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    app_test::use_display_and_home(x.display(), home);
    run_window(results, driver, std::move(setup));
  }
  for (int i = 0; i < 600 && !fs::exists(results); ++i) std::this_thread::sleep_for(100ms);
  const bool reported = fs::exists(results);
  if (reported) {
    std::this_thread::sleep_for(300ms);  // the last paint
    fs::create_directories(ARTIFACT_DIR);
    const std::string shot = std::string(ARTIFACT_DIR) + "/" + screenshot;
    const std::string import = "import -display " + x.display() + " -window root '" + shot + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(import.c_str()), 0);
  }
  ::kill(child, SIGTERM);
  app_test::wait_child(child, 10s);
  if (!reported) return std::nullopt;
  auto got = bridge::json::parse_marking_repeats(read_bytes(results));
  if (!got) return std::nullopt;
  return std::move(*got);
}

TEST(RealPage, APrinterAddedThroughTheFormIsSaved) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  testing_support::TempDir tmp;
  const auto got = report_of_window(
      x, tmp.path(), drive_script,
      [](bridge::app::App& app) { return bridge::app::setup_with(app, [](auto&&...) {}); },
      "real-page-printer-added.png");
  ASSERT_TRUE(got.has_value()) << "the page never reported";

  const auto settings = bridge::config::read_config(
      read_bytes(tmp.path() / "config" / "com.corvelin.dozez-udirur" / "dozez-udirur.json"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(got->at("code"), true);
  EXPECT_EQ(got->at("row"), "Kitchen line · kitchen · 127.0.0.1:9100");
  EXPECT_EQ(got->at("reset"), true) << "the form is reset after the printer is added";
  ASSERT_EQ(settings->printers.size(), 1u);
  EXPECT_EQ(bridge::json::dump_compact(bridge::config::to_json(settings->printers[0])),
            R"({"role":"kitchen","name":"Kitchen line","kind":"network","host":"127.0.0.1","port":9100})");
}

// The program's own setup with its real job server, on a port that another program
// (here the test) already listens on: the window says so where it shows the address.
TEST(RealPage, ATakenPortIsShownInPlaceOfTheAddress) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  testing_support::TempDir tmp;

  bridge::Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  const fs::path dir = tmp.path() / "config" / "com.corvelin.dozez-udirur";
  fs::create_directories(dir);
  std::ofstream(dir / "dozez-udirur.json")
      << R"({"token":"TESTPAIR","port":)" << port << R"(,"allowed_origins":[],"printers":[]})";

  const auto got = report_of_window(x, tmp.path(), read_address_script, bridge::app::setup, "real-page-port-taken.png");
  ASSERT_TRUE(got.has_value()) << "the page never reported";
  EXPECT_EQ(got->at("line"), "Not listening: port " + std::to_string(port) + " is in use by another program");
  EXPECT_EQ(got->at("bad"), true) << "shown as a failure";
}

}  // namespace

// The program's window commands called by a page in the real window, through the
// page's command-call object: synchronous ones, and asynchronous ones answered
// from the run time.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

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
using bridge::json::Value;

const char* const probe_index = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Commands</title></head>
<body><script src="/probe.js"></script></body></html>
)";

// The page asks for the printer path through the first status: the file printer is
// set up by the page itself with save_settings.
std::string probe_script(const fs::path& printer_file) {
  return R"js("use strict";
(async () => {
  const call = async (cmd, args) => {
    try {
      return { value: await window.__DOZEZ__.invoke(cmd, args) };
    } catch (e) {
      return { error: String(e) };
    }
  };
  const out = {};
  const first = await call("status");
  out.keys = first.value ? Object.keys(first.value) : first;
  out.save = await call("save_settings", {
    printers: [{ role: "receipt", name: "File", kind: "path", path: )js" +
         Value(printer_file.string()).dump() + R"js( }],
    allowedOrigins: [" https://pos.example// ", ""],
  });
  const second = await call("status");
  out.origins = second.value ? second.value.allowed_origins : second;
  out.code = await call("new_pairing_code");
  out.print = await call("test_print", { role: "kitchen" });
  out.fiscal = await call("fiscal_status");
  out.scale = await call("scale_action", { action: "tare" });
  out.missing = await call("scale_action", {});
  await window.__DOZEZ__.invoke("report", { results: out });
})();
)js";
}

// Runs in the child process: the program's commands and setup (without a job
// server), the probe page, and a "report" command that ends it.
[[noreturn]] void run_window(const fs::path& results, const fs::path& printer_file) {
  auto context = bridge::app::build_context();
  if (!context) std::_Exit(3);
  app_test::use_probe_page(*context, probe_index, probe_script(printer_file));

  auto commands = bridge::app::command_handler();
  bridge::app::Builder builder;
  builder
      .invoke_handler([commands, results](bridge::app::Call& call) {
        if (call.command() != "report") return commands(call);
        app_test::report_and_quit(call, results);
        return true;
      })
      .setup([](bridge::app::App& app) { return bridge::app::setup_with(app, [](auto&&...) {}); });
  bridge::app::gtk::run_shell(std::move(builder), std::move(*context));
}

using testing_support::read_bytes;

TEST(RealWindow, PageReachesEveryKindOfCommand) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  testing_support::TempDir tmp;
  const fs::path results = tmp.path() / "results.json";
  const fs::path printer_file = tmp.path() / "printer.bin";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    app_test::use_display_and_home(x.display(), tmp.path());
    run_window(results, printer_file);
  }
  const auto status = app_test::wait_child(child, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the page never reported";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  auto got = bridge::json::parse_marking_repeats(read_bytes(results));
  ASSERT_TRUE(got.has_value()) << read_bytes(results);
  const auto settings = bridge::config::read_config(
      read_bytes(tmp.path() / "config" / "com.corvelin.dozez-udirur" / "dozez-udirur.json"));
  ASSERT_TRUE(settings.has_value());

  const Value expected = {
      {"keys",
       {"token", "port", "allowed_origins", "printers", "fiscal", "scale", "jobs", "system_printers", "serial_ports",
        "listen_error"}},
      {"save", {{"value", nullptr}}},
      {"origins", {"https://pos.example"}},
      {"code", {{"value", settings->token}}},
      {"print", {{"value", 1}}},
      {"fiscal", {{"error", "no_fiscal_printer"}}},
      {"scale", {{"error", "no_scale"}}},
      {"missing", {{"error", "command scale_action: missing argument action"}}},
  };
  EXPECT_EQ(*got, expected);
  const auto ticket = bridge::app::test_ticket();
  EXPECT_EQ(read_bytes(printer_file), std::string(ticket.begin(), ticket.end()));
}

}  // namespace

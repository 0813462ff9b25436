// The GTK shell with a page of the test's own: the page's command-call object,
// answers (also late ones from other threads), errors as plain texts, key order,
// and the content-security policy against inline scripts.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display.hpp"
#include "probe_page.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/gtk/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using bridge::app::Call;
using bridge::json::Value;

// The inline script is expected not to run (the test wants "inline" false), while /probe.js,
// loaded from the page's own origin, runs and drives every check.
const char* const probe_index = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Probe</title></head>
<body>
<script>window.inlineRan = true;</script>
<script src="/probe.js"></script>
</body></html>
)";

// Each call comes back as text: "ok:" plus the JSON of the answer, or "err:" plus the error's type
// and message, so one string comparison also checks that errors arrive as plain strings. The
// data-URL image is expected to load, and eval is expected to throw; all results go back in one
// "report" call.
const char* const probe_script = R"js("use strict";
(async () => {
  const call = async (cmd, args) => {
    try {
      return "ok:" + JSON.stringify(await window.__DOZEZ__.invoke(cmd, args));
    } catch (e) {
      return "err:" + typeof e + ":" + e;
    }
  };
  const out = {};
  out.ordered = await call("ordered", {});
  out.echo = await call("echo", { allowedOrigins: ["https://a.example"], n: 1 });
  out.noArgs = await call("echo");
  out.later = await call("later", {});
  out.unknown = await call("nope", {});
  out.refused = await call("refuse", {});
  out.inline = window.inlineRan === true;
  out.frozen = Object.isFrozen(window.__DOZEZ__);
  out.dataImage = await new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(true);
    image.onerror = () => resolve(false);
    image.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
  });
  try {
    eval("1");
    out.evalRan = true;
  } catch (e) {
    out.evalRan = false;
  }
  await window.__DOZEZ__.invoke("report", { results: out });
})();
)js";

// Runs in the child process: the shell with the probe page, until "report".
[[noreturn]] void run_probe(const fs::path& results) {
  auto context = bridge::app::build_context();
  // Exit code 3 means no context could be built; the parent expects 0, so this fails the test.
  if (!context) std::_Exit(3);
  context->windows.at(0).title = "Probe";
  app_test::use_probe_page(*context, probe_index, probe_script);

  bridge::app::CommandTable table;
  // The keys are inserted zeta before alpha, and the expected text keeps that order, so the reply
  // must not sort them.
  table.add("ordered", [](Call& call) {
    bridge::json::Ordered out;
    out["zeta"] = 1;
    out["alpha"] = 2;
    call.reply().resolve(out);
  });
  // The page sends allowedOrigins, but the handler looks up "allowed_origins" and still finds it.
  // A call with no args finds neither key and answers {}.
  table.add("echo", [](Call& call) {
    Value out = Value::object();
    if (auto* v = call.argument("allowed_origins")) out["allowedOrigins"] = *v;
    if (auto* v = call.argument("n")) out["n"] = *v;
    call.reply().resolve(out);
  });
  // The reply is copied into a detached thread and resolved 100 ms after the handler has returned;
  // the page still gets ok:42.
  table.add("later", [](Call& call) {
    auto reply = call.reply();
    std::thread([reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reply.resolve(Value(42));
    }).detach();
  });
  // The rejection text reaches the page as a string error: "err:string:no_printer".
  table.add("refuse", [](Call& call) { call.reply().reject("no_printer"); });
  table.add("report", [results](Call& call) { app_test::report_and_quit(call, results); });
  bridge::app::Builder builder;
  // A command missing from the table, such as "nope", gives the page the error "command nope not
  // found".
  builder.invoke_handler([table = std::move(table)](Call& call) { return table(call); });
  bridge::app::gtk::run_shell(std::move(builder), std::move(*context));
}

TEST(GtkShell, PageCallsCommandsThroughTheInjectedObject) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  testing_support::TempDir tmp;
  const fs::path results = tmp.path() / "results.json";

  // The shell runs in a forked child on the private display with a temporary home folder; the
  // parent only waits and reads the results file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    app_test::use_display_and_home(x.display(), tmp.path());
    run_probe(results);
  }

  // Nothing within 60 s means the page never called "report".
  const auto status = app_test::wait_child(child, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the probe page never reported";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const std::string text = testing_support::read_bytes(results);
  auto got = bridge::json::parse_marking_repeats(text);
  ASSERT_TRUE(got.has_value()) << text;
  // "inline" is false and "evalRan" is false: the page's content-security policy blocks both.
  const Value expected = {
      {"ordered", R"(ok:{"zeta":1,"alpha":2})"},
      {"echo", R"(ok:{"allowedOrigins":["https://a.example"],"n":1})"},
      {"noArgs", "ok:{}"},
      {"later", "ok:42"},
      {"unknown", "err:string:command nope not found"},
      {"refused", "err:string:no_printer"},
      {"inline", false},
      {"frozen", true},
      {"dataImage", true},
      {"evalRan", false},
  };
  EXPECT_EQ(*got, expected);
}

}  // namespace

/*
 * Holds the context, the command handler and the setup step taken from the Builder, plus a runtime
 * with at least two threads. run_setup runs the setup step at most once and turns an exception
 * into error text. invoke parses one message from the page, checks its shape, builds a Call and
 * passes it to the handler, so that a bad shape, a declined command or an exception is each
 * answered through the reply.
 */
#include "lib/shell.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "lib/paths.hpp"

namespace bridge::app {

namespace {

// hardware_concurrency gives 0 when the count is unknown, so 0 becomes 2 and 8 stays 8.
unsigned runtime_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

App::App(Builder builder, Context context)
    : context_(std::move(context)),
      handler_(std::move(builder.handler_)),
      setup_(std::move(builder.setup_)),
      runtime_(std::make_unique<runtime::Runtime>(runtime_threads())) {}

std::expected<std::filesystem::path, std::string> App::config_dir() const {
  return app_config_dir(context_.identifier);
}

std::expected<void, std::string> App::run_setup() {
  if (!setup_) return {};
  // Clearing setup_ before the step runs means a second call, even one made from inside the step,
  // returns success without running it again.
  auto step = std::exchange(setup_, nullptr);
  try {
    return step(*this);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void App::invoke(std::string_view message, Reply reply) {
  // A key written twice inside the arguments is judged by whoever reads it; the
  // call itself, its name or its arguments given twice, cannot be read at all.
  auto parsed = json::parse_marking_repeats(message);
  // Without a string "cmd" there is no name to put in the text, so every such shape gets the same
  // fixed rejection.
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    reply.reject("malformed command call");
    return;
  }
  std::string command = (*parsed)["cmd"].get<std::string>();
  json::Value args = json::Value::object();
  // Absent or null "args" leave the empty object, so handlers always receive an object.
  if (const auto it = parsed->find("args"); it != parsed->end() && !it->is_null()) {
    if (json::is_repeated(*it)) {
      reply.reject("malformed command call");
      return;
    }
    if (!it->is_object()) {
      reply.reject("command " + command + ": the arguments must be one JSON object");
      return;
    }
    args = std::move(*it);
  }
  Call call(*this, command, std::move(args), reply);
  try {
    // No handler, or a false answer, is reported as "not found". An exception is turned into a
    // rejection that names the command, so the page is still answered.
    if (!handler_ || !handler_(call)) reply.reject("command " + command + " not found");
  } catch (const std::exception& e) {
    reply.reject("command " + command + ": " + e.what());
  } catch (...) {
    reply.reject("command " + command + " failed");
  }
}

}  // namespace bridge::app

#pragma once
// The program's side of the desktop shell: what the program gives the shell (the
// builder) and what the shell gives the program (the application handle). The
// window and its event loop belong to an implementation (GTK in lib/gtk); this
// part runs without a display, so setup and commands are testable.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/runtime/runtime.hpp"
#include "lib/call.hpp"
#include "lib/context.hpp"
#include "lib/state.hpp"

namespace bridge::app {

// Called on the main thread for every command call; false declines the command
// (the shell then answers that it is not found).
using CommandHandler = std::function<bool(Call&)>;
// Called once on the main thread when the event loop is ready and the windows of
// the configuration exist. An error stops the program.
using SetupStep = std::function<std::expected<void, std::string>(App&)>;

class Builder {
 public:
  Builder& invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  Builder& setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
  }

 private:
  friend class App;
  CommandHandler handler_;
  SetupStep setup_;
};

class App {
 public:
  App(Builder builder, Context context);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }
  // The per-user configuration directory of the application identifier.
  std::expected<std::filesystem::path, std::string> config_dir() const;
  StateRegistry& states() { return states_; }
  runtime::Runtime& runtime() { return *runtime_; }

  // For the shell implementation: runs the setup step (once).
  std::expected<void, std::string> run_setup();
  // For the shell implementation, on the main thread: one call as the page sent
  // it, {"cmd": name, "args": object}. Every call is answered through `reply`.
  void invoke(std::string_view message, Reply reply);

 private:
  Context context_;
  CommandHandler handler_;
  SetupStep setup_;
  StateRegistry states_;
  // Last, so its threads are joined before anything they may use goes away.
  std::unique_ptr<runtime::Runtime> runtime_;
};

template <class T>
std::expected<std::shared_ptr<T>, std::string> Call::state() const {
  if (auto value = app_.states().get<T>()) return value;
  return std::unexpected("command " + command_ + ": the application state is not available yet");
}

}  // namespace bridge::app

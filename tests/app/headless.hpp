#pragma once
// The application shell without a window: setup and command calls as the GTK
// shell makes them, for tests.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bridge/common/json.hpp"
#include "lib/context.hpp"
#include "lib/shell.hpp"

namespace testing_support {

class Headless {
 public:
  explicit Headless(bridge::app::Builder builder) {
    auto context = bridge::app::build_context();
    if (!context) throw std::runtime_error(context.error());
    app_ = std::make_unique<bridge::app::App>(std::move(builder), std::move(*context));
  }

  bridge::app::App& app() { return *app_; }
  std::expected<void, std::string> setup() { return app_->run_setup(); }

  // One call as the page's injected script sends it; waits for its answer.
  bridge::app::Answer call(const std::string& message) {
    auto promise = std::make_shared<std::promise<bridge::app::Answer>>();
    auto answer = promise->get_future();
    app_->invoke(message, bridge::app::Reply([promise](bridge::app::Answer a) { promise->set_value(std::move(a)); }));
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return std::unexpected(std::string("test: no answer"));
    }
    return answer.get();
  }
  bridge::app::Answer call(const std::string& command, const bridge::json::Value& args) {
    return call(bridge::json::dump_compact(bridge::json::Value{{"cmd", command}, {"args", args}}));
  }

 private:
  std::unique_ptr<bridge::app::App> app_;
};

}  // namespace testing_support

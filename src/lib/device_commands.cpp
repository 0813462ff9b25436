// The commands that reach a device. Each copies what it needs under the settings
// lock, then answers from a task of the run time, so the window never waits for
// a printer or a scale.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/fiscal/config.hpp"
#include "bridge/printer/printer.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/scale/scale.hpp"
#include "bridge/server/fiscal_journal.hpp"
#include "lib/command_groups.hpp"

namespace bridge::app {

namespace {

namespace asio = boost::asio;

// A test print adds nothing to the job log.
asio::awaitable<void> print_test_ticket(config::PrinterConfig printer, std::chrono::milliseconds retry,
                                        runtime::BlockingPool& pool, Reply reply) {
  const std::vector<std::uint8_t> ticket = test_ticket();
  const std::vector<std::chrono::milliseconds> delays{retry};
  auto sent = co_await printer::send_with_retry(printer, ticket, delays, pool);
  if (sent) {
    reply.resolve(json::Value(*sent));
  } else {
    reply.reject(std::string(printer::code(sent.error())));
  }
}

// Answers with what `work` gives on a blocking worker. A device failure is a reply
// with "ok" false, not an error: only a worker that failed rejects the call.
template <class Work>
asio::awaitable<void> answer_from_worker(runtime::BlockingPool& pool, Work work, Reply reply) {
  auto ran = co_await runtime::blocking(pool, work);
  if (ran) {
    reply.resolve(*ran);
  } else {
    reply.reject(ran.error().text);
  }
}

// The state and a copy of the settings for a command that reaches a device; when
// either cannot be had, the call is answered here.
std::optional<std::pair<std::shared_ptr<AppState>, config::BridgeConfig>> state_and_settings(Call& call) {
  auto state = call.state<AppState>();
  if (!state) {
    call.reply().reject(state.error());
    return std::nullopt;
  }
  auto settings = settings_of(**state);
  if (!settings) {
    call.reply().reject(settings.error());
    return std::nullopt;
  }
  return std::pair{std::move(*state), std::move(*settings)};
}

void test_print(Call& call, const CommandLimits& limits) {
  auto role = call.required<std::string>("role", read_string);
  if (!role) return call.reply().reject(role.error());
  auto state = call.state<AppState>();
  if (!state) return call.reply().reject(state.error());
  auto chosen = (*state)->config->with([&](config::BridgeConfig& settings) -> std::optional<config::PrinterConfig> {
    const auto* printer = settings.printer_for(*role);
    if (!printer) return std::nullopt;
    return *printer;
  });
  if (!chosen) return call.reply().reject(chosen.error().message);
  if (!*chosen) return call.reply().reject("no_printer");
  auto& rt = call.app().runtime();
  asio::co_spawn(rt.executor(),
                 print_test_ticket(std::move(**chosen), limits.test_print_retry, rt.blocking(), call.reply()),
                 asio::detached);
}

// The check waits for its turn at the printer like any job, holding no thread.
asio::awaitable<void> check_fiscal(std::shared_ptr<server::FiscalJournal> fiscal, fiscal::FiscalConfig printer,
                                   runtime::BlockingPool& pool, Reply reply) {
  auto checked = co_await fiscal->check_status(pool, std::move(printer));
  if (checked) {
    reply.resolve(*checked);
  } else {
    reply.reject(checked.error().text);
  }
}

void fiscal_status(Call& call) {
  auto found = state_and_settings(call);
  if (!found) return;
  auto& [state, settings] = *found;
  if (!settings.fiscal) return call.reply().reject("no_fiscal_printer");
  auto& rt = call.app().runtime();
  asio::co_spawn(rt.executor(), check_fiscal(state->fiscal, std::move(*settings.fiscal), rt.blocking(), call.reply()),
                 asio::detached);
}

void scale_action(Call& call, std::string action) {
  auto found = state_and_settings(call);
  if (!found) return;
  auto& settings = found->second;
  if (!settings.scale) return call.reply().reject("no_scale");
  auto work = [scale = std::move(*settings.scale), action = std::move(action)] {
    return scale::run_action(scale, action, scale::kActionLimit);
  };
  auto& rt = call.app().runtime();
  asio::co_spawn(rt.executor(), answer_from_worker(rt.blocking(), std::move(work), call.reply()), asio::detached);
}

}  // namespace

void add_device_commands(CommandTable& table, const CommandLimits& limits) {
  table.add("test_print", [limits](Call& call) { test_print(call, limits); })
      .add("fiscal_status", fiscal_status)
      .add("scale_action",
           [](Call& call) {
             auto action = call.required<std::string>("action", read_string);
             if (!action) return call.reply().reject(action.error());
             scale_action(call, std::move(*action));
           })
      .add("scale_read", [](Call& call) { scale_action(call, "read"); });
}

}  // namespace bridge::app

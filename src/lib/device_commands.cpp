// The commands that reach a device. Each copies what it needs under the settings
// lock, then answers from a task of the run time, so the window never waits for
// a printer or a scale.

#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/fiscal/job.hpp"
#include "bridge/printer/printer.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/scale/scale.hpp"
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

asio::awaitable<void> check_fiscal_printer(std::shared_ptr<server::FiscalJournal> fiscal, fiscal::FiscalConfig printer,
                                           runtime::BlockingPool& pool, Reply reply) {
  auto work = [fiscal, printer]() -> json::Value {
    auto job = fiscal::Job::deserialize(json::Value{{"action", "status"}});
    if (!job) throw std::runtime_error("status job");
    auto checked = fiscal->check_status(printer, *job);
    if (!checked) throw std::runtime_error(checked.error().message);
    return std::move(*checked);
  };
  auto ran = co_await runtime::blocking(pool, work);
  if (ran) {
    reply.resolve(*ran);  // a printer failure is a reply with "ok" false, not an error
  } else {
    reply.reject(ran.error().text);
  }
}

asio::awaitable<void> run_scale_action(scale::ScaleConfig scale, std::string action, runtime::BlockingPool& pool,
                                       Reply reply) {
  auto work = [scale = std::move(scale), action = std::move(action)] {
    return scale::run_action(scale, action, scale::kActionLimit);
  };
  auto ran = co_await runtime::blocking(pool, work);
  if (ran) {
    reply.resolve(*ran);  // a scale failure is a reply with "ok" false, not an error
  } else {
    reply.reject(ran.error().text);
  }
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

void fiscal_status(Call& call) {
  auto state = call.state<AppState>();
  if (!state) return call.reply().reject(state.error());
  auto settings = settings_of(**state);
  if (!settings) return call.reply().reject(settings.error());
  if (!settings->fiscal) return call.reply().reject("no_fiscal_printer");
  auto& rt = call.app().runtime();
  asio::co_spawn(rt.executor(),
                 check_fiscal_printer((*state)->fiscal, std::move(*settings->fiscal), rt.blocking(), call.reply()),
                 asio::detached);
}

void scale_action(Call& call, std::string action) {
  auto state = call.state<AppState>();
  if (!state) return call.reply().reject(state.error());
  auto settings = settings_of(**state);
  if (!settings) return call.reply().reject(settings.error());
  if (!settings->scale) return call.reply().reject("no_scale");
  auto& rt = call.app().runtime();
  asio::co_spawn(rt.executor(),
                 run_scale_action(std::move(*settings->scale), std::move(action), rt.blocking(), call.reply()),
                 asio::detached);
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

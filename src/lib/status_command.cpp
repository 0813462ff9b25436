// `status`: everything the window shows, in one reply that the page polls.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bridge/printer/printer.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/scale/scale.hpp"
#include "lib/command_groups.hpp"

namespace bridge::app {

namespace {

// The print queues, or none when the print system does not answer within `limit`.
// `lpstat` is never killed: a blocking worker goes on reading it and collects it
// when it ends, while the window goes on.
std::vector<std::string> print_queues(runtime::BlockingPool& pool, std::chrono::milliseconds limit) {
  auto listed = std::make_shared<std::promise<std::vector<std::string>>>();
  auto queues = listed->get_future();
  pool.post([listed] {
    auto list = [] { return printer::system_printers(); };
    auto out = runtime::caught(list);
    listed->set_value(out ? std::move(*out) : std::vector<std::string>{});
  });
  if (queues.wait_for(limit) != std::future_status::ready) return {};
  return queues.get();
}

void status(Call& call, const CommandLimits& limits) {
  auto state = call.state<AppState>();
  if (!state) return call.reply().reject(state.error());
  auto settings = settings_of(**state);
  if (!settings) return call.reply().reject(settings.error());
  auto jobs = (*state)->job_log.recent();
  if (!jobs) return call.reply().reject(jobs.error().message);

  json::Ordered out;
  out["token"] = settings->token;
  out["port"] = settings->port;
  out["allowed_origins"] = settings->allowed_origins;
  out["printers"] = json::Ordered::array();
  for (const auto& printer : settings->printers) out["printers"].push_back(config::to_json(printer));
  out["fiscal"] = settings->fiscal ? fiscal::to_json(*settings->fiscal) : json::Ordered(nullptr);
  out["scale"] = settings->scale ? scale::to_json(*settings->scale) : json::Ordered(nullptr);
  out["jobs"] = json::Ordered::array();
  for (const auto& record : *jobs) out["jobs"].push_back(server::to_json(record));
  out["system_printers"] = print_queues(call.app().runtime().blocking(), limits.queue_listing);
  out["serial_ports"] = scale::serial_ports();
  call.reply().resolve(out);
}

}  // namespace

void add_status_command(CommandTable& table, const CommandLimits& limits) {
  table.add("status", [limits](Call& call) { status(call, limits); });
}

}  // namespace bridge::app

// `status`: everything the window shows, in one reply that the page polls.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/errc.hpp>

#include "bridge/printer/printer.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/scale/scale.hpp"
#include "lib/command_groups.hpp"

namespace bridge::app {

namespace {

// Lists the print queues with one `lpstat` at a time. A run that outlasts the limit
// answers "no queues"; until it ends, later calls answer the same at once instead of
// waiting again and starting another `lpstat` each time the page polls, so a hung print
// system costs one process and one worker, and the window keeps answering. `lpstat` is
// never killed: a blocking worker goes on reading it and collects it when it ends.
class QueueLister {
 public:
  std::vector<std::string> list(runtime::BlockingPool& pool, std::chrono::milliseconds limit) {
    using Queues = std::vector<std::string>;
    std::shared_future<Queues> running;
    {
      std::lock_guard lock(mutex_);
      if (!running_.valid() || running_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        auto listed = std::make_shared<std::promise<Queues>>();
        running_ = listed->get_future().share();
        overdue_ = false;
        pool.post([listed] {
          auto list = [] { return printer::system_printers(); };
          auto out = runtime::caught(list);
          listed->set_value(out ? std::move(*out) : Queues{});
        });
      } else if (overdue_) {
        return {};
      }
      running = running_;
    }
    if (running.wait_for(limit) != std::future_status::ready) {
      std::lock_guard lock(mutex_);
      overdue_ = true;
      return {};
    }
    return running.get();
  }

 private:
  std::mutex mutex_;
  std::shared_future<std::vector<std::string>> running_;
  bool overdue_ = false;  // the running `lpstat` has already outlasted a call's limit
};

// Why the job server does not listen, in words for staff, or null while it listens.
json::Ordered listen_error(const AppState& state) {
  const auto failure = state.listening ? state.listening->failure() : std::nullopt;
  if (!failure) return nullptr;
  const std::string port = "port " + std::to_string(failure->port);
  if (failure->error == boost::system::errc::address_in_use) return port + " is in use by another program";
  return port + " cannot be opened (" + failure->error.message() + ")";
}

void status(Call& call, const CommandLimits& limits, QueueLister& queues) {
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
  out["system_printers"] = queues.list(call.app().runtime().blocking(), limits.queue_listing);
  out["serial_ports"] = scale::serial_ports();
  out["listen_error"] = listen_error(**state);
  call.reply().resolve(out);
}

}  // namespace

void add_status_command(CommandTable& table, const CommandLimits& limits) {
  auto queues = std::make_shared<QueueLister>();
  table.add("status", [limits, queues](Call& call) { status(call, limits, *queues); });
}

}  // namespace bridge::app

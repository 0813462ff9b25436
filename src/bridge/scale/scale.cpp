#include "bridge/scale/scale.hpp"

#include <mutex>

#include "bridge/scale/device.hpp"
#include "bridge/scale/open.hpp"
#include "bridge/scale/reply.hpp"
#include "bridge/scale/simulator.hpp"

namespace bridge::scale {

namespace {

using fiscal::link::ErrorKind;
using protocol::Status;

// Every action that talks to a scale or to the simulated scale holds this, so the
// window and the job server never talk to the scale at the same time. A plain mutex:
// an action that crashed unlocked it on the way out and left nothing half-done
// behind it, so the next action goes ahead.
std::mutex& port_lock() {
  static std::mutex port;
  return port;
}

json::Value info(const ScaleConfig& config, const protocol::Capabilities& caps, bool simulator) {
  json::Value capabilities = {
      {"clear_tare", caps.clear_tare}, {"stable_flag", caps.stable_flag}, {"tare", caps.tare}, {"zero", caps.zero}};
  const std::string_view name =
      simulator ? "simulator" : protocol::protocol_names[static_cast<std::size_t>(config.protocol)];
  return {{"capabilities", std::move(capabilities)}, {"name", config.name}, {"ok", true}, {"protocol", name}};
}

json::Value command_reply(const Outcome& done) {
  if (!done) return io_error(done.error());
  if (*done && (*done)->status == Status::Motion) return failure("scale_unstable");
  if (*done && (*done)->status == Status::ProtocolError) return failure("scale_protocol");
  return {{"ok", true}};
}

json::Value read_reply(const Outcome& done) {
  if (!done) return io_error(done.error());
  if (!*done) return failure("scale_bad_reading");
  return reply(**done);
}

}  // namespace

json::Value io_error(const fiscal::link::IoError& error) {
  return failure(error.kind == ErrorKind::Unsupported ? "scale_unsupported" : "scale_offline");
}

json::Value run_action(const ScaleConfig& config, std::string_view action, std::chrono::milliseconds limit,
                       const Timing& timing) {
  const auto* sim = std::get_if<ScaleLink::Simulator>(&config.link.value);
  const auto caps = protocol::capabilities(config.protocol, sim != nullptr);

  const bool reading = action == "read" || action == "read_once";
  if (action == "info") return info(config, caps, sim != nullptr);
  if (action == "zero") {
    if (!caps.zero) return failure("scale_unsupported");
  } else if (action == "tare" || action == "clear_tare") {
    if (!caps.tare) return failure("scale_unsupported");
  } else if (!reading) {
    return failure("bad_job");
  }

  std::lock_guard port(port_lock());
  if (sim) return simulate(config, sim->grams, action, timing.sim_settle);

  auto link = open_link(config.link, timing);
  if (!link) return io_error(link.error());
  if (!reading) return command_reply(command(**link, config, action, std::min(limit, timing.command_max)));
  if (action == "read") return read_reply(read(**link, config, true, limit, timing));
  return read_reply(read(**link, config, false, std::min(limit, timing.read_once_max), timing));
}

}  // namespace bridge::scale

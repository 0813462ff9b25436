/*
 * Shared by the scale tests: config_for points a ScaleConfig at a DevicePeer, either at its
 * loopback port or at its pty path. kFast shortens every wait. weight, no_weight, error and kDone
 * build the JSON results that run_action's answer is compared with. The peer must exist before
 * config_for, which reads its port or pty path.
 */
#pragma once
// A scale action against an emulated scale, over loopback TCP or over the pty, with
// waits short enough for tests.

#include <chrono>
#include <string>

#include "bridge/common/json.hpp"
#include "bridge/scale/scale.hpp"
#include "emulators/device_peer.hpp"

namespace scale_test {

using namespace std::chrono_literals;
using bridge::json::Value;
using bridge::scale::ScaleConfig;
using bridge::scale::ScaleLink;
using bridge::scale::protocol::Protocol;

enum class Transport { Tcp, Pty };

inline std::string transport_name(Transport t) { return t == Transport::Tcp ? "Tcp" : "Pty"; }

// Every limit is at most one second, so an exchange that never answers ends the test quickly
// instead of hanging it.
inline const bridge::scale::Timing kFast{
    .connect = 1000ms,
    .command_max = 300ms,
    .read_once_max = 250ms,
    .cas_ack_max = 100ms,
    .poll_pause = 20ms,
    .sim_settle = 150ms,
};

inline ScaleConfig config_for(const emulators::DevicePeer& peer, Transport transport, Protocol protocol) {
  ScaleConfig c;
  c.name = "Counter";
  c.protocol = protocol;
  if (transport == Transport::Tcp) {
    c.link.value = ScaleLink::Network{"127.0.0.1", peer.port()};
  } else {
    // Only the path and the baud rate are given here; a test that needs other line settings
    // replaces c.link.value itself.
    c.link.value = ScaleLink::Serial{peer.pty_path(), 9600};
  }
  return c;
}

inline Value weight(std::int64_t grams, bool stable, bool net = false) {
  return {{"grams", grams}, {"net", net}, {"ok", true}, {"stable", stable}};
}
// With no reading, grams is JSON null and stable is always false.
inline Value no_weight(bool net = false) {
  return {{"grams", nullptr}, {"net", net}, {"ok", true}, {"stable", false}};
}
inline Value error(const char* code) { return {{"error", code}, {"ok", false}}; }
inline const Value kDone = {{"ok", true}};

}  // namespace scale_test

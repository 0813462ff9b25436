#pragma once
// Payment-terminal pass-through: one TCP link per WebSocket connection, relaying
// frames that the page builds and reads, base64-encoded both ways.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bridge/common/json.hpp"
#include "bridge/runtime/blocking_pool.hpp"

namespace bridge::terminal {

class Session;

// The terminal slot of one WebSocket connection: empty or one open session.
// Dropping the slot closes the session's link.
class Slot {
 public:
  Slot();
  ~Slot();
  Slot(Slot&&) noexcept;
  Slot& operator=(Slot&&) noexcept;

  std::unique_ptr<Session> session;
};

// Carries out one terminal job on the connection's slot and gives the reply. A
// member that the action reads written twice makes it "bad_job"; unknown members
// are ignored, written twice or not.
boost::asio::awaitable<json::Value> run(const json::Value& terminal, Slot& slot, runtime::BlockingPool& pool);

// Longest time limit a job may ask for.
inline constexpr std::chrono::milliseconds max_wait{300'000};

// The job's "timeout_ms" when it is a non-negative integer literal, else `fallback`;
// never more than max_wait.
std::chrono::milliseconds wait_of(const json::Value& terminal, std::chrono::milliseconds fallback);

}  // namespace bridge::terminal

#pragma once
// One accepted connection: handshake, then one reply per text message.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/server/handle.hpp"
#include "bridge/server/head_budget.hpp"
#include "bridge/server/idle_trim.hpp"
#include "bridge/server/job_log.hpp"
#include "bridge/server/lobby.hpp"

namespace bridge::server {

// What a connection may take before it is upgraded. Once upgraded it has no time
// limit: a till's page may stay idle all day.
struct ConnectionLimits {
  // From accept until the upgrade request's head has arrived whole. No page needs
  // more than moments for it; a peer that takes longer only holds a descriptor.
  std::chrono::milliseconds request_head = std::chrono::seconds(30);
  // The memory of all heads still being read, together with their connections (see
  // HeadBudget): some 800 heads of 64 KiB at once, or 3,000 short ones.
  std::size_t request_heads = 64 << 20;
};

// What every connection receives from the listener: handles to the shared state
// and its own copy of the retry delays.
struct ConnectionContext {
  SharedConfig settings;
  JobLog log;
  Delays delays;
  std::shared_ptr<FiscalJournal> fiscal;
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<IdleTrim> trim;  // told of every large message
  std::shared_ptr<HeadBudget> heads;  // the server's one, after limits.request_heads
  ConnectionLimits limits;
};

// A connection accepted at `accepted`, which tells `taken_up` once it has read what
// had come of its request head.
boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket, ConnectionContext context,
                                            std::chrono::steady_clock::time_point accepted, TakenUp taken_up);

}  // namespace bridge::server

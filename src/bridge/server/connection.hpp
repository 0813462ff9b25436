#pragma once
// One accepted connection: handshake, then one reply per text message.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/server/handle.hpp"
#include "bridge/server/idle_trim.hpp"
#include "bridge/server/job_log.hpp"

namespace bridge::server {

// How long a connection may take before it is upgraded. Once upgraded it has no
// limit: a till's page may stay idle all day.
struct ConnectionLimits {
  // From accept until the upgrade request's head has arrived whole. No page needs
  // more than moments for it; a peer that takes longer only holds a descriptor.
  std::chrono::milliseconds request_head = std::chrono::seconds(30);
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
  ConnectionLimits limits;
};

boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket, ConnectionContext context);

}  // namespace bridge::server

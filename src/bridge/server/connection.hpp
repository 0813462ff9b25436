#pragma once
// One accepted connection: handshake, then one reply per text message.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/server/handle.hpp"
#include "bridge/server/idle_trim.hpp"
#include "bridge/server/job_log.hpp"

namespace bridge::server {

// What every connection receives from the listener: handles to the shared state
// and its own copy of the retry delays.
struct ConnectionContext {
  SharedConfig settings;
  JobLog log;
  Delays delays;
  std::shared_ptr<FiscalJournal> fiscal;
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<IdleTrim> trim;  // told of every large message
};

boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket, ConnectionContext context);

}  // namespace bridge::server

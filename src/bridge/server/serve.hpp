#pragma once
// The job server: WebSocket on 127.0.0.1, pairing handshake, one reply per job.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "bridge/common/lock.hpp"
#include "bridge/config/config.hpp"
#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/server/job_log.hpp"

namespace bridge::server {

using SharedConfig = Shared<config::BridgeConfig>;

// Listens for the life of the process; returns at once after logging a failed bind.
boost::asio::awaitable<void> serve(SharedConfig settings, JobLog log, std::uint16_t port,
                                   runtime::BlockingPool& pool);

}  // namespace bridge::server

#pragma once
// A job server on an ephemeral loopback port, with its own run time.

#include <cstdint>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/config/config.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/server/serve.hpp"

namespace server_test {

// Where the server runs its connections: as the program does, spread over the run
// time's threads, or all on its first thread, which then starts them one by one in
// the order they were accepted.
enum class ConnectionThreads { every, one };

class RunningServer {
 public:
  explicit RunningServer(bridge::config::BridgeConfig config,
                         std::shared_ptr<bridge::server::FiscalJournal> journal =
                             std::make_shared<bridge::server::FiscalJournal>(),
                         ConnectionThreads threads = ConnectionThreads::every,
                         bridge::server::ConnectionLimits limits = {})
      : settings(bridge::make_shared_locked("config", std::move(config))), fiscal(std::move(journal)) {
    // As the program runs it: accepting on the listener's thread, connections on the others.
    auto acceptor = bridge::server::listen_loopback(runtime.listener(), 0);
    if (!acceptor) throw std::runtime_error("listen failed: " + acceptor.error().message());
    port = acceptor->local_endpoint().port();
    auto executors = threads == ConnectionThreads::every ? runtime.executors()
                                                         : bridge::server::ConnectionExecutors{runtime.executor()};
    boost::asio::co_spawn(runtime.listener(),
                          bridge::server::serve_on(std::move(*acceptor), settings, log, runtime.blocking(), fiscal,
                                                   std::move(executors), limits),
                          boost::asio::detached);
  }

  bridge::runtime::Runtime runtime{2};
  bridge::server::SharedConfig settings;
  bridge::server::JobLog log;
  std::shared_ptr<bridge::server::FiscalJournal> fiscal;
  std::uint16_t port = 0;
};

// Settings with a known pairing code and nothing else.
inline bridge::config::BridgeConfig paired(std::string code = "ABCD2345") {
  bridge::config::BridgeConfig config;
  config.token = std::move(code);
  return config;
}

}  // namespace server_test

namespace server_test {

inline bridge::config::PrinterConfig network_printer(std::string role, std::string name, std::uint16_t port) {
  return {std::move(role), std::move(name), {bridge::config::PrinterKind::Network{"127.0.0.1", port}}};
}

inline bridge::config::PrinterConfig path_printer(std::string role, std::string name, std::string path) {
  return {std::move(role), std::move(name), {bridge::config::PrinterKind::Path{std::move(path)}}};
}

}  // namespace server_test

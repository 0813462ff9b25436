/*
 * Helpers build printer configs and byte buffers for printer tests. Sender runs one
 * send_with_retry on its own runtime and blocks the calling thread until that send finishes. It
 * returns the result together with the wall time the send took.
 */
#pragma once
// Runs printer sends on a run time of the test's own.

#include <chrono>
#include <future>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/printer/printer.hpp"
#include "bridge/runtime/runtime.hpp"

namespace printer_test {

using namespace std::chrono_literals;
using bridge::config::PrinterConfig;
using bridge::config::PrinterKind;
using bridge::printer::Failure;

// Every helper fills in the same "receipt" id and sets only the kind of printer under test.
inline PrinterConfig network(std::string host, std::uint16_t port) {
  return {"receipt", "Counter", {PrinterKind::Network{std::move(host), port}}};
}
inline PrinterConfig path(std::string p) { return {"receipt", "File", {PrinterKind::Path{std::move(p)}}}; }
inline PrinterConfig queue(std::string q) { return {"receipt", "Office", {PrinterKind::System{std::move(q)}}}; }

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct Outcome {
  bridge::printer::SendResult result;
  std::chrono::steady_clock::duration took;
};

class Sender {
 public:
  // Empty delays and default limits are passed on to send_with_retry unchanged.
  Outcome send(const PrinterConfig& printer, std::span<const std::uint8_t> data,
               std::vector<std::chrono::milliseconds> delays = {}, bridge::printer::NetworkLimits limits = {}) {
    const auto start = std::chrono::steady_clock::now();
    // use_future turns the coroutine into a std::future, and get() waits for every attempt and
    // delay to finish.
    auto result = boost::asio::co_spawn(
                      runtime.executor(),
                      bridge::printer::send_with_retry(printer, data, std::move(delays), runtime.blocking(), limits),
                      boost::asio::use_future)
                      .get();
    // The time is measured from before the spawn, so any waits between retries count towards it.
    return {std::move(result), std::chrono::steady_clock::now() - start};
  }

  bridge::runtime::Runtime runtime{2};
};

}  // namespace printer_test

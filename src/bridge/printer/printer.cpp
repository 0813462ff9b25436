// Placeholder until printer output lands.
#include "bridge/printer/printer.hpp"

namespace bridge::printer {

// Ignores every argument and makes no attempt: each call ends as a failure carrying the text
// printer_offline.
boost::asio::awaitable<SendResult> send_with_retry(config::PrinterConfig, std::span<const std::uint8_t>,
                                                   std::vector<std::chrono::milliseconds>, runtime::BlockingPool&) {
  co_return std::unexpected(std::string("printer_offline"));
}

// Runs nothing and returns an empty list of queues.
std::vector<std::string> system_printers() { return {}; }

}  // namespace bridge::printer

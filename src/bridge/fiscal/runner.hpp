#pragma once
// Runs one fiscal job on the configured printer and turns its outcome into the reply
// the caller sends back. Blocking: callers run it on a blocking worker.

#include <chrono>
#include <string_view>

#include "bridge/common/json.hpp"
#include "bridge/fiscal/config.hpp"
#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/job.hpp"

namespace bridge::fiscal {

// Chooses the driver by its exact protocol text ("posnet", "novitus_xml",
// "elzab_stx") and runs the job; any other text answers "unsupported_printer"
// without opening anything. `shared` tells the drivers that the printer is
// reached over the network. The journal is used exclusively for the whole
// call.
json::Value run_with(std::string_view protocol, const Opener& opener, const Job& job, Journal& journal,
                     std::chrono::milliseconds daily_report_limit, bool shared);

// The job procedure over any driver: opens the link, builds the driver with `make`,
// runs the action and drops the driver before answering. A receipt whose link broke
// after the printer may have started it is resolved on a second link and driver
// from the same opener and factory.
json::Value execute(const Opener& opener, const DriverFactory& make, const Job& job, Journal& journal,
                    std::chrono::milliseconds daily_report_limit);

// {"ok":false,"error":code,"detail":text}, with "uncertain":true for paragon_uncertain.
json::Value failed(const Failure& failure);
// {"ok":true,"receipt_number":"n","unique_no":...,"qr":text or null,"buyer_nip":bool}
json::Value printed(const Printed& result);

}  // namespace bridge::fiscal

#pragma once
// The packets of one receipt: the begin element and the items packed greedily into
// packets the printer's buffer holds, then the payments and the close together.

#include <optional>
#include <string>
#include <vector>

#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/novitus_xml/element.hpp"

namespace bridge::fiscal::novitus {

using novitus_xml::El;

struct Sale {
  std::vector<std::vector<El>> item_packets;  // the first starts with the begin element
  std::vector<El> final_packet;               // payments, then the close element
};

// The sum of the lines, which must be the receipt's total; no lines, a different
// total, or amounts beyond 64 bits fail with "totals_mismatch".
Result<std::int64_t> receipt_total(const Receipt& receipt);

// `crc` is the driver's packet setting, which the size of each packet depends on.
// A quantity that is no plain decimal fails with "totals_mismatch".
Result<Sale> sale(const Receipt& receipt, const Job& job, bool crc);

// The order id as the printer keeps it: printable ASCII without the double quote, at
// most 30 characters; empty without an order id.
std::string systemno(const std::optional<std::string>& order_id);

}  // namespace bridge::fiscal::novitus

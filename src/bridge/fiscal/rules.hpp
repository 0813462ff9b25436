#pragma once
// Rules every fiscal driver applies to a receipt the same way. No device I/O here.

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/failure.hpp"
#include "bridge/fiscal/job.hpp"

namespace bridge::fiscal {

// Every line's VAT letter must be set up at the point of sale and on the printer,
// with the same rate; the failure ("vat_mismatch") is that of the first bad line.
// `printer_rates` are the printer's texts for A to G.
std::expected<void, Failure> check_rates(const std::array<std::string, 7>& printer_rates, const Receipt& receipt,
                                         const std::map<std::string, std::string>& rates);

// The comparison form of a rate text: "23 %", "23.0" and "23,00" all give "23,00";
// "=" stays "="; a text that is no amount comes back trimmed, without trailing "%".
std::string normal_rate(std::string_view text);

// One entry per payment form ("other" for unknown forms), summed, cash first, with a
// positive change folded into cash.
std::vector<Payment> merged_payments(const std::vector<Payment>& payments, std::int64_t change);

// The buyer's tax number only when it is exactly ten ASCII digits.
std::optional<std::string> buyer_nip(const Receipt& receipt);

}  // namespace bridge::fiscal

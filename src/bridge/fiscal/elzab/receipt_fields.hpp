#pragma once
// The fields of a receipt's sale lines and payments as the Elzab printer takes them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/fiscal/job.hpp"
#include "bridge/fiscal/stx/code_page.hpp"
#include "bridge/fiscal/stx/command.hpp"

namespace bridge::fiscal::elzab {

// Field G of a sale line; none when the quantity cannot be written.
std::optional<stx::Bytes> sale_line(const Line& line, stx::CodePage page);

// Field K of one merged payment at `position` (from 1); the form number goes along
// only to printers that are online.
stx::Bytes payment(const Payment& payment, std::size_t position, stx::CodePage page, bool online);

// Field K of the change entry, after `payments` merged payments.
stx::Bytes change(std::int64_t amount, std::size_t payments, stx::CodePage page);

}  // namespace bridge::fiscal::elzab

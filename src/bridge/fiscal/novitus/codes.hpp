#pragma once
// How a Novitus printer's own texts are read: error codes, VAT rates, counters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/fiscal/failure.hpp"
#include "bridge/fiscal/novitus_xml/element.hpp"

namespace bridge::fiscal::novitus {

// The failure that a printer error code stands for.
Failure classify(std::string_view code);

// A printer rate text in display form: "23%" and "23.00" give "23,00", "free" gives "=",
// an empty text "?"; a text that is no amount comes back trimmed, as received.
std::string rate(std::string_view text);

// The cleaned text, at most `n` characters long.
std::string cut(std::string_view text, std::size_t n);

// The first attribute of that name, trimmed; empty when there is none.
std::string trimmed(const novitus_xml::El& reply, std::string_view attr_name);

// The first attribute of that name as an unsigned 32-bit counter.
std::optional<std::uint32_t> number(const novitus_xml::El& reply, std::string_view attr_name);

}  // namespace bridge::fiscal::novitus

#pragma once
// The requests a Novitus printer understands, one element each, attributes in the
// order the printer expects them.

#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/novitus_xml/element.hpp"

namespace bridge::fiscal::novitus::request {

using novitus_xml::El;

El printer_state();       // <dle/>: papererror, printererror
El last_error();          // value
El cancel_receipt();      // no reply is read
El transaction_state();   // type
El checkout_state();      // lasterror, uniqueno, lastreceipt
El fiscal_memory();       // reportscount
El printer_date();        // date
El last_transaction();    // number, state, systemno
El device();              // devicename, version
El vat_rates();           // ptu children
El drawer();              // no reply is read
El daily_report(std::string date);  // no reply is read
// One line child per text line, each cut to the printer's width (a blank for an empty one).
El nonfiscal(const std::vector<std::string>& lines);

}  // namespace bridge::fiscal::novitus::request

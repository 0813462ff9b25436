/*
 * Builds each request element the driver sends, one function per request. Attributes are appended
 * in the order they are written, and render keeps that order. Attributes given as "?" or "" are
 * placeholders for the values the reply is read for.
 */
#include "bridge/fiscal/novitus/requests.hpp"

#include "bridge/fiscal/novitus/codes.hpp"

namespace bridge::fiscal::novitus::request {

// make_short with nothing added, so render writes the self-closing <dle/>.
El printer_state() { return El::make_short("dle"); }

El last_error() { return El::make("error").attr("action", "get").attr("value", ""); }

El cancel_receipt() { return El::make("receipt").attr("action", "cancel"); }

El transaction_state() { return El::make("info").attr("action", "transaction"); }

El checkout_state() {
  return El::make("info")
      .attr("action", "checkout")
      .attr("type", "receipt")
      .attr("lasterror", "?")
      .attr("isfiscal", "?")
      .attr("receiptopen", "?")
      .attr("uniqueno", "?")
      .attr("lastreceipt", "?");
}

El fiscal_memory() { return El::make("info").attr("action", "fiscalmemory"); }

El printer_date() { return El::make("info").attr("action", "date").attr("version", "").attr("date", ""); }

El last_transaction() { return El::make("info").attr("action", "lasttransaction"); }

El device() { return El::make_short("deviceinfo").attr("action", "general"); }

El vat_rates() { return El::make("taxrates").attr("action", "get"); }

El drawer() { return El::make("control").attr("action", "drawer"); }

// The date is passed through as given; no format is checked here.
El daily_report(std::string date) { return El::make("report").attr("type", "daily").attr("date", std::move(date)); }

El nonfiscal(const std::vector<std::string>& lines) {
  El printout = El::make("nonfiscalprintout").attr("nonfiscalheader", "yes");
  for (const auto& line : lines) {
    // Each line is cut to 64 before it becomes a child.
    std::string text = cut(line, 64);
    if (text.empty()) text.push_back(' ');  // an empty line still takes its place on paper
    // child takes the printout by rvalue and moves it back out, so each line is appended without
    // copying the lines already added.
    printout = std::move(printout).child(El::make("line").with_text(std::move(text)));
  }
  return printout;
}

}  // namespace bridge::fiscal::novitus::request

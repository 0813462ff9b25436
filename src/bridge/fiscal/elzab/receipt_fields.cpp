/*
 * Builds the byte fields that print_receipt sends for sale lines, payments and the change entry.
 * Each part is a one-letter tag with its value, and parts are joined with the RS separator; a line
 * discount nests US-joined subfields. Payment form names map to a printed text and a form number
 * from a fixed table.
 */
#include "bridge/fiscal/elzab/receipt_fields.hpp"

#include <array>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal::elzab {

namespace {

struct Form {
  std::string_view form;
  int number;
  std::string_view text;
};

constexpr std::array<Form, 5> kForms{{
    {"cash", 1, "GOTÓWKA"},
    {"card", 2, "KARTA"},
    {"voucher", 4, "BON"},
    {"transfer", 7, "PRZELEW"},
    {"mobile", 9, "MOBILNA"},
}};
constexpr Form kOther{"other", 10, "INNA"};

// An unknown name, such as "gift", falls back to kOther: text "INNA", number 10.
const Form& form_of(std::string_view name) {
  for (const auto& f : kForms) {
    if (f.form == name) return f;
  }
  return kOther;
}

stx::Field field(std::uint8_t tag, std::string_view value) { return {tag, stx::to_bytes(value)}; }
stx::Field field(std::uint8_t tag, stx::Bytes value) { return {tag, std::move(value)}; }

}  // namespace

std::optional<stx::Bytes> sale_line(const Line& line, stx::CodePage page) {
  const auto quantity = stx::quantity(line.quantity);
  if (!quantity) return std::nullopt;
  std::vector<stx::Field> parts{
      field('A', page.encode(utf8::first(line.name, 64))),
      field('B', line.letter),
      field('C', *quantity),
      field('D', stx::price(line.unit_price)),
      field('E', stx::price(line.gross)),
  };
  if (line.discount >= 1) {
    parts.push_back(field('I', stx::join(stx::US, {field('A', "1"), field('B', stx::price(line.discount))})));
  }
  return stx::join(stx::RS, parts);
}

stx::Bytes payment(const Payment& p, std::size_t position, stx::CodePage page, bool online) {
  const Form& f = form_of(p.form);
  std::vector<stx::Field> parts{
      field('A', std::to_string(position)),
      field('B', page.encode(f.text)),
      field('C', stx::price(p.amount)),
  };
  // Offline printers get the payment without the X form number.
  if (online) parts.push_back(field('X', std::to_string(f.number)));
  return stx::join(stx::RS, parts);
}

stx::Bytes change(std::int64_t amount, std::size_t payments, stx::CodePage page) {
  // Subfield D is fixed at "0" for the change entry.
  return stx::join(stx::RS, {field('A', std::to_string(payments + 1)), field('B', page.encode("RESZTA")),
                             field('C', stx::price(amount)), field('D', "0")});
}

}  // namespace bridge::fiscal::elzab

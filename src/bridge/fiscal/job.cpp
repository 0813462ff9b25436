/*
 * Turns the page's JSON into a Job, using one RecordReader per record. The receipt, its lines and
 * its payments each get their own reader. The job's free-form map and list go through read_or with
 * the text readers defined here. Each reader keeps its first refusal, and finish hands back either
 * the filled record or that refusal.
 */
#include "bridge/fiscal/job.hpp"

#include <utility>

#include "bridge/common/record_reader.hpp"

namespace bridge::fiscal {

namespace {

using json::RecordReader;
using json::Value;

template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> text_value(const Value& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + json::describe(v) + ", expected a string");
  return v.get<std::string>();
}

Read<std::map<std::string, std::string>> text_map(const Value& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + json::describe(v) + ", expected an object of strings");
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : v.items()) {
    // Every key of the map is read, so none may be written twice.
    if (json::is_repeated(item)) return std::unexpected("duplicate field `" + key + "`");
    auto text = text_value(item);
    // The offending key is appended, so {"A": 23} gives "invalid type: ..., expected a string in
    // `A`", and read_or then adds "in `rates`".
    if (!text) return std::unexpected(text.error() + " in `" + key + "`");
    out.emplace(key, std::move(*text));
  }
  return out;
}

Read<std::vector<std::string>> text_list(const Value& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + json::describe(v) + ", expected an array of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto text = text_value(item);
    // Unlike text_map, the position of the refused item is not added; read_or adds only the member
    // name.
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// A member whose absence means `fallback`; a present value, null included, is read by
// `read` and a refusal refuses the record.
template <class T, class F>
T read_or(RecordReader& r, std::string_view key, F read, T fallback) {
  const Value* v = r.find(key);
  // A reader that has already refused stays on its first error: no value is read, and the fallback
  // only fills the field.
  if (!r.ok() || v == nullptr) return fallback;
  // A present null reaches read too, so "rates": null is refused as not an object instead of
  // becoming an empty map.
  auto out = read(*v);
  if (!out) {
    r.fail(out.error() + " in `" + std::string(key) + "`");
    return fallback;
  }
  return std::move(*out);
}

Read<Line> read_line(const Value& v) {
  RecordReader r(v);
  Line line;
  line.name = r.text("name");
  line.quantity = r.text("quantity");
  line.unit_price = r.integer<std::int64_t>("unit_price");
  line.gross = r.integer<std::int64_t>("gross");
  // Only discount has a default here, 0 when absent.
  line.discount = r.integer_or<std::int64_t>("discount", 0);
  line.total = r.integer<std::int64_t>("total");
  line.letter = r.text("letter");
  return r.finish(std::move(line));
}

Read<Payment> read_payment(const Value& v) {
  RecordReader r(v);
  Payment payment;
  payment.form = r.text("form");
  payment.amount = r.integer<std::int64_t>("amount");
  return r.finish(std::move(payment));
}

Read<Receipt> read_receipt(const Value& v) {
  RecordReader r(v);
  Receipt receipt;
  receipt.lines = r.list<Line>("lines", read_line);
  receipt.total = r.integer<std::int64_t>("total");
  receipt.payments = r.list<Payment>("payments", read_payment);
  receipt.change = r.integer_or<std::int64_t>("change", 0);
  receipt.buyer_nip = r.nullable<std::string>("buyer_nip", text_value);
  return r.finish(std::move(receipt));
}

}  // namespace

std::expected<Job, std::string> Job::deserialize(const json::Value& value) {
  RecordReader r(value);
  Job job;
  job.action = r.text("action");
  job.order_id = r.nullable<std::string>("order_id", text_value);
  job.receipt = r.nullable<Receipt>("receipt", read_receipt);
  // Absent rates or lines give an empty map or list, through read_or.
  job.rates = read_or(r, "rates", text_map, std::map<std::string, std::string>{});
  job.cashier = r.nullable<std::string>("cashier", text_value);
  job.lines = read_or(r, "lines", text_list, std::vector<std::string>{});
  job.checked = r.boolean_or("checked", false);
  return r.finish(std::move(job));
}

}  // namespace bridge::fiscal

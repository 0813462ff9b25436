/*
 * Turns a parsed JSON job into a Job, with the first problem given as text such as
 * "receipt.lines[2].total: missing field". The anonymous Reader holds that one error. read_line,
 * read_payment and read_receipt call its getters member by member without checking them.
 * deserialize looks at the error only once, at the end. Each failing getter still returns an
 * empty, zero or fallback value, so a half-built Job is dropped whenever an error is set. Names
 * are built by joining the enclosing path and the key with a dot, and list elements are indexed
 * from zero.
 */
#include "bridge/fiscal/mod/job.hpp"

#include <utility>

namespace bridge::fiscal {

namespace {

// Reads the members of one record and keeps the first refusal. After a refusal the
// getters still answer (with empty values) so the readers below stay linear; the
// caller throws the half-read record away.
class Reader {
 public:
  // Stays empty while every getter so far has succeeded; deserialize turns a set value into its
  // unexpected result.
  const std::optional<std::string>& error() const { return error_; }

  // `where` names the value for the error text, e.g. "receipt.lines[2]".
  bool object(const json::Value& v, const std::string& where) {
    if (v.is_object()) return true;
    fail(where, "expected an object");
    return false;
  }

  // A missing key and a non-text value both fail and give an empty string; an empty text is
  // accepted as a value.
  std::string text(const json::Value& obj, const std::string& where, const char* key) {
    const auto* v = required(obj, where, key);
    if (v == nullptr) return {};
    return as_text(*v, where, key);
  }

  // Absent and null are the same: no value.
  std::optional<std::string> nullable_text(const json::Value& obj, const std::string& where, const char* key) {
    const auto* v = member(obj, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return as_text(*v, where, key);
  }

  // A missing key fails as "missing field"; a value that json::as_signed gives no number for fails
  // with the signed 64-bit message; both read as 0.
  std::int64_t integer(const json::Value& obj, const std::string& where, const char* key) {
    const auto* v = required(obj, where, key);
    if (v == nullptr) return 0;
    return as_integer(*v, where, key);
  }

  // The default stands for an absent key only; null is a wrong value like any other.
  std::int64_t integer_or(const json::Value& obj, const std::string& where, const char* key, std::int64_t fallback) {
    const auto* v = member(obj, key);
    if (v == nullptr) return fallback;
    return as_integer(*v, where, key);
  }

  // Unlike integer_or, a value of the wrong type still yields the fallback, but the error is
  // recorded, so the job is refused anyway.
  bool boolean_or(const json::Value& obj, const std::string& where, const char* key, bool fallback) {
    const auto* v = member(obj, key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) {
      fail(where, key, "expected true or false");
      return fallback;
    }
    return v->get<bool>();
  }

  // One non-text member throws away the whole map, not just that entry, and the error text names
  // the offending key.
  std::map<std::string, std::string> text_map_or_empty(const json::Value& obj, const std::string& where,
                                                       const char* key) {
    std::map<std::string, std::string> out;
    const auto* v = member(obj, key);
    if (v == nullptr) return out;
    if (!v->is_object()) {
      fail(where, key, "expected an object of texts");
      return out;
    }
    for (const auto& [k, item] : v->items()) {
      if (!item.is_string()) {
        fail(where, key, "expected a text for `" + k + "`");
        return {};
      }
      out.emplace(k, item.get<std::string>());
    }
    return out;
  }

  // Any non-text element empties the result; unlike the map, the error does not say which element
  // was wrong.
  std::vector<std::string> text_list_or_empty(const json::Value& obj, const std::string& where, const char* key) {
    std::vector<std::string> out;
    const auto* v = member(obj, key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      fail(where, key, "expected a list of texts");
      return out;
    }
    for (const auto& item : *v) {
      if (!item.is_string()) {
        fail(where, key, "expected a list of texts");
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // A required list; each element is handed to `read_one` with its own name.
  template <class T, class F>
  std::vector<T> list(const json::Value& obj, const std::string& where, const char* key, F read_one) {
    std::vector<T> out;
    const auto* v = required(obj, where, key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      fail(where, key, "expected a list");
      return out;
    }
    out.reserve(v->size());
    std::size_t i = 0;
    for (const auto& item : *v) {
      // The element is pushed before the check, but the whole vector is discarded on an error, so
      // callers get every element or none; a fault in the third element of receipt.lines is named
      // receipt.lines[2].
      out.push_back(read_one(item, path(where, key) + "[" + std::to_string(i++) + "]"));
      if (error_) return {};
    }
    return out;
  }

 private:
  // An empty `where` marks the top of the job, so top-level keys are named bare, as "action"
  // rather than ".action".
  static std::string path(const std::string& where, const char* key) {
    return where.empty() ? std::string(key) : where + "." + key;
  }

  void fail(const std::string& where, const char* key, const std::string& why) { fail(path(where, key), why); }
  void fail(const std::string& where, const std::string& why) {
    // At the top level the text is prefixed with "job", so a job that is not an object reads "job:
    // expected an object".
    if (!error_) error_ = (where.empty() ? std::string("job") : where) + ": " + why;
  }

  // Null only when the key is absent; a key present with a null value is returned, and the caller
  // decides what null means.
  static const json::Value* member(const json::Value& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  const json::Value* required(const json::Value& obj, const std::string& where, const char* key) {
    const auto* v = member(obj, key);
    if (v == nullptr) fail(where, key, "missing field");
    return v;
  }

  std::string as_text(const json::Value& v, const std::string& where, const char* key) {
    if (!v.is_string()) {
      fail(where, key, "expected a text");
      return {};
    }
    return v.get<std::string>();
  }

  std::int64_t as_integer(const json::Value& v, const std::string& where, const char* key) {
    const auto n = json::as_signed(v);
    if (!n) {
      fail(where, key, "expected a whole number in the signed 64-bit range");
      return 0;
    }
    return *n;
  }

  std::optional<std::string> error_;
};

// Quantity and letter stay texts; discount is the only optional member and is 0 when absent.
Line read_line(Reader& r, const json::Value& v, const std::string& where) {
  Line line;
  if (!r.object(v, where)) return line;
  line.name = r.text(v, where, "name");
  line.quantity = r.text(v, where, "quantity");
  line.unit_price = r.integer(v, where, "unit_price");
  line.gross = r.integer(v, where, "gross");
  line.discount = r.integer_or(v, where, "discount", 0);
  line.total = r.integer(v, where, "total");
  line.letter = r.text(v, where, "letter");
  return line;
}

Payment read_payment(Reader& r, const json::Value& v, const std::string& where) {
  Payment payment;
  if (!r.object(v, where)) return payment;
  payment.form = r.text(v, where, "form");
  payment.amount = r.integer(v, where, "amount");
  return payment;
}

// Lines are read before total and payments, so when several faults exist, a fault in the lines is
// the one reported.
Receipt read_receipt(Reader& r, const json::Value& v, const std::string& where) {
  Receipt receipt;
  if (!r.object(v, where)) return receipt;
  receipt.lines = r.list<Line>(v, where, "lines",
                               [&](const json::Value& item, const std::string& at) { return read_line(r, item, at); });
  receipt.total = r.integer(v, where, "total");
  receipt.payments = r.list<Payment>(
      v, where, "payments", [&](const json::Value& item, const std::string& at) { return read_payment(r, item, at); });
  receipt.change = r.integer_or(v, where, "change", 0);
  receipt.buyer_nip = r.nullable_text(v, where, "buyer_nip");
  return receipt;
}

}  // namespace

std::expected<Job, std::string> Job::deserialize(const json::Value& value) {
  Reader r;
  Job job;
  // An empty path stands for the job itself.
  const std::string top;
  if (!r.object(value, top)) return std::unexpected(*r.error());
  job.action = r.text(value, top, "action");
  job.order_id = r.nullable_text(value, top, "order_id");
  // The receipt is looked up directly, so an absent or null receipt is no error and leaves
  // job.receipt default-constructed; any other value that is not an object fails as "receipt:
  // expected an object".
  if (const auto it = value.find("receipt"); it != value.end() && !it->is_null()) {
    job.receipt = read_receipt(r, *it, "receipt");
  }
  job.rates = r.text_map_or_empty(value, top, "rates");
  job.cashier = r.nullable_text(value, top, "cashier");
  job.lines = r.text_list_or_empty(value, top, "lines");
  job.checked = r.boolean_or(value, top, "checked", false);
  // The single error check: every field above was read even after an earlier failure.
  if (r.error()) return std::unexpected(*r.error());
  return job;
}

}  // namespace bridge::fiscal

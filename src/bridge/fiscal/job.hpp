#pragma once
// One fiscal job as the point-of-sale page sends it: read once, before any device
// is touched, and read-only afterwards. Money is in hundredths everywhere.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/common/json.hpp"

namespace bridge::fiscal {

struct Line {
  std::string name{};
  std::string quantity{};  // decimal text with a point, converted by each driver
  std::int64_t unit_price = 0;
  std::int64_t gross = 0;
  std::int64_t discount = 0;
  std::int64_t total = 0;
  std::string letter{};  // VAT letter; judged by check_rates, not by the reader
  bool operator==(const Line&) const = default;
};

struct Payment {
  std::string form{};
  std::int64_t amount = 0;
  bool operator==(const Payment&) const = default;
};

struct Receipt {
  std::vector<Line> lines{};
  std::int64_t total = 0;
  std::vector<Payment> payments{};
  std::int64_t change = 0;
  std::optional<std::string> buyer_nip{};
  bool operator==(const Receipt&) const = default;
};

struct Job {
  std::string action{};
  std::optional<std::string> order_id{};
  std::optional<Receipt> receipt{};
  std::map<std::string, std::string> rates{};  // VAT letter -> rate text of the point of sale
  std::optional<std::string> cashier{};
  std::vector<std::string> lines{};  // non-fiscal printout
  bool checked = false;              // operator allows a new print after an uncertain outcome
  bool operator==(const Job&) const = default;

  // The whole job or one error: a value that is present but wrong is never replaced
  // by a default, and nothing but the job's shape is judged here. The error text
  // names the first refused value; it is never shown to the page. A key of a
  // record's own written twice (json::is_repeated) is refused; keys outside them
  // are skipped whatever they hold, repeats included.
  static std::expected<Job, std::string> deserialize(const json::Value& value);
};

}  // namespace bridge::fiscal

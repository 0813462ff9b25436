#pragma once
// The last 100 outcomes of print and fiscal jobs, in memory only.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/common/json.hpp"
#include "bridge/common/lock.hpp"

namespace bridge::server {

struct JobRecord {
  std::uint64_t at = 0;  // Unix seconds
  std::string role;
  std::string printer;
  std::uint64_t bytes = 0;
  bool ok = false;
  std::uint32_t attempts = 0;
  std::optional<std::string> error;
  bool operator==(const JobRecord&) const = default;
};

// Keys in declaration order; `error` is null when the record has none.
json::Ordered to_json(const JobRecord& record);

// A shared handle: copies refer to the same log.
class JobLog {
 public:
  static constexpr std::size_t capacity = 100;

  JobLog();
  std::expected<void, LockBroken> push(JobRecord record) const;
  // Copies of all records, newest first.
  std::expected<std::vector<JobRecord>, LockBroken> recent() const;

 private:
  Shared<std::deque<JobRecord>> records_;
};

}  // namespace bridge::server

/*
 * Turns job records into ordered JSON and keeps the shared log of them, where each push and read
 * goes through the lock around one deque.
 */
#include "bridge/server/job_log.hpp"

namespace bridge::server {

json::Ordered to_json(const JobRecord& r) {
  json::Ordered o = json::Ordered::object();
  o["at"] = r.at;
  o["role"] = r.role;
  o["printer"] = r.printer;
  o["bytes"] = r.bytes;
  o["ok"] = r.ok;
  o["attempts"] = r.attempts;
  o["error"] = r.error ? json::Ordered(*r.error) : json::Ordered(nullptr);
  return o;
}

JobLog::JobLog() : records_(make_shared_locked<std::deque<JobRecord>>("job log", {})) {}

std::expected<void, LockBroken> JobLog::push(JobRecord record) const {
  return records_->with([&](std::deque<JobRecord>& q) {
    // When full, the oldest is dropped first: with 100 held, a push still leaves 100.
    if (q.size() >= capacity) q.pop_front();
    q.push_back(std::move(record));
  });
}

std::expected<std::vector<JobRecord>, LockBroken> JobLog::recent() const {
  // Copied back to front under the lock, so the caller holds nothing the log later changes.
  return records_->with([](std::deque<JobRecord>& q) { return std::vector<JobRecord>(q.rbegin(), q.rend()); });
}

}  // namespace bridge::server

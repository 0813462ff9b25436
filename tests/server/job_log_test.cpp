/*
 * Tests the job log: reads come newest first and keep at most 100 records, copies share one store,
 * concurrent pushes respect that cap, and a record's JSON always lists its keys in one fixed
 * order.
 */
#include "bridge/server/job_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using bridge::server::JobLog;
using bridge::server::JobRecord;

// Builds a record told apart only by its printer name "P<n>" and its byte count n; every other
// field is fixed.
JobRecord numbered(int n) {
  JobRecord r;
  r.at = 1'700'000'000;  // the same second for all: order must come from the appends
  r.role = "receipt";
  r.printer = "P" + std::to_string(n);
  r.bytes = static_cast<std::uint64_t>(n);
  r.ok = true;
  r.attempts = 1;
  return r;
}

std::vector<std::string> printers(const std::vector<JobRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.printer);
  return out;
}

TEST(JobLog, RecentGivesNewestFirstAndKeepsTheLast100) {
  JobLog log;
  EXPECT_TRUE(log.recent().value().empty());

  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(log.push(numbered(i)));
  EXPECT_EQ(printers(log.recent().value()), (std::vector<std::string>{"P3", "P2", "P1"}));

  // After 101 pushes the oldest is dropped: "P1" is gone, so the 100 kept run from "P101" down to
  // "P2".
  for (int i = 4; i <= 101; ++i) ASSERT_TRUE(log.push(numbered(i)));
  const auto all = log.recent().value();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().printer, "P101");
  EXPECT_EQ(all.back().printer, "P2");
  // Reading changes nothing.
  EXPECT_EQ(log.recent().value(), all);
}

TEST(JobLog, CopiesShareOneLog) {
  JobLog log;
  // A push through a const copy shows up in the original, so both refer to one log, and push works
  // on a const log.
  const JobLog other = log;
  ASSERT_TRUE(other.push(numbered(1)));
  EXPECT_EQ(log.recent().value().size(), 1u);
}

TEST(JobLog, ManyWritersNeverExceedTheLimit) {
  JobLog log;
  std::vector<std::thread> writers;
  // Four threads push 250 records each, 1,000 in all, yet exactly 100 remain.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 250; ++i) (void)log.push(numbered(t * 1000 + i));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(log.recent().value().size(), 100u);
}

TEST(JobLog, RecordJsonHasEveryKeyInOrder) {
  auto ok = numbered(7);
  EXPECT_EQ(bridge::json::dump_compact(to_json(ok)),
            R"({"at":1700000000,"role":"receipt","printer":"P7","bytes":7,"ok":true,"attempts":1,"error":null})");
  // Empty role and zero time still appear as keys, and error holds a string instead of null.
  JobRecord failed;
  failed.at = 0;
  failed.role = "";
  failed.printer = "Kitchen";
  failed.bytes = 2'097'152;
  failed.ok = false;
  failed.attempts = 3;
  failed.error = "printer_offline";
  EXPECT_EQ(bridge::json::dump_compact(to_json(failed)),
            R"({"at":0,"role":"","printer":"Kitchen","bytes":2097152,"ok":false,"attempts":3,"error":"printer_offline"})");
}

}  // namespace

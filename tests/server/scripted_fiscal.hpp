/*
 * Each job the journal runs is recorded under the mutex with its protocol, limit and shared flag.
 * It is then executed through the bench's opener and driver factory with the journal and limit it
 * was given, and the opener passed in is not used. calls() returns a copy of the record, taken
 * under the same lock. The bench is declared before the journal, so it is built before the lambda
 * can reach it.
 */
#pragma once
// A fiscal journal whose jobs meet the scripted driver instead of a printer, and
// that notes what each job was given.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/fiscal/runner.hpp"
#include "bridge/server/fiscal_journal.hpp"
#include "scripted_driver.hpp"

namespace server_test {

struct RunWithCall {
  std::string protocol;
  std::chrono::milliseconds daily_report_limit;
  bool shared;
  bool operator==(const RunWithCall&) const = default;
};

class ScriptedFiscal {
 public:
  ScriptedFiscal()
      : journal(std::make_shared<bridge::server::FiscalJournal>(
            [this](std::string_view protocol, const bridge::fiscal::Opener&, const bridge::fiscal::Job& job,
                   bridge::fiscal::Journal& j, std::chrono::milliseconds limit, bool shared) {
              {
                std::lock_guard lock(mutex_);
                calls_.push_back({std::string(protocol), limit, shared});
              }
              return bridge::fiscal::execute(bench.opener(), bench.factory(), job, j, limit);
            })) {}
  // Copying is deleted because the lambda captures this, so a copy's journal would still record
  // into the original object.
  ScriptedFiscal(const ScriptedFiscal&) = delete;
  ScriptedFiscal& operator=(const ScriptedFiscal&) = delete;

  std::vector<RunWithCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  fiscal_test::Bench bench;
  std::shared_ptr<bridge::server::FiscalJournal> journal;

 private:
  mutable std::mutex mutex_;
  std::vector<RunWithCall> calls_;
};

}  // namespace server_test

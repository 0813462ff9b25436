/*
 * Keeps the memory of all request heads still being read under one limit. Each connection opens a
 * Share, keyed by a rising age, and grows it as bytes arrive. When the total passes the limit, the
 * oldest heads are closed first, each by a close posted to its own executor. A share takes its
 * bytes off the total when destroyed, unless the budget already dropped it.
 */
#include "bridge/server/head_budget.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace bridge::server {

HeadBudget::Share::Share(std::shared_ptr<HeadBudget> budget, std::uint64_t age, std::function<void()> close)
    : budget_(std::move(budget)), age_(age), close_(std::move(close)) {}

HeadBudget::Share::~Share() {
  std::lock_guard lock(budget_->mutex_);
  // An entry already erased by close or grow leaves nothing to subtract.
  if (const auto own = budget_->heads_.find(age_); own != budget_->heads_.end()) {
    budget_->bytes_ -= own->second.bytes;
    budget_->heads_.erase(own);
  }
}

bool HeadBudget::Share::grow(std::size_t bytes) {
  auto& budget = *budget_;
  std::lock_guard lock(budget.mutex_);
  const auto own = budget.heads_.find(age_);
  if (own == budget.heads_.end()) return false;
  own->second.bytes += bytes;
  budget.bytes_ += bytes;
  // The map's begin holds the smallest age, so heads are closed oldest first until the total fits
  // the limit again.
  while (budget.bytes_ > budget.limit_) {
    const auto oldest = budget.heads_.begin();
    // When the growing head is itself the oldest, it drops its own entry and returns false instead
    // of posting a close to itself.
    if (oldest == own) {
      // It ends by itself, with the answer.
      budget.bytes_ -= own->second.bytes;
      budget.heads_.erase(own);
      return false;
    }
    budget.close(oldest);
  }
  return true;
}

std::shared_ptr<HeadBudget::Share> HeadBudget::open(const boost::asio::any_io_executor& executor,
                                                    std::function<void()> close) {
  std::lock_guard lock(mutex_);
  const std::uint64_t age = next_age_++;
  auto share = std::make_shared<Share>(shared_from_this(), age, std::move(close));
  heads_.emplace(age, Head{0, executor, share});
  return share;
}

bool HeadBudget::close_oldest() {
  std::lock_guard lock(mutex_);
  if (heads_.empty()) return false;
  close(heads_.begin());
  return true;
}

std::size_t HeadBudget::count() {
  std::lock_guard lock(mutex_);
  return heads_.size();
}

// On its connection's own executor, where its share lives and dies: alive there, its
// head is still being read.
void HeadBudget::close(Heads::iterator head) {
  bytes_ -= head->second.bytes;
  // The share is held weakly, so a connection that already destroyed it is not closed again.
  boost::asio::post(head->second.executor, [share = std::move(head->second.share)] {
    if (const auto alive = share.lock()) alive->close_();
  });
  heads_.erase(head);
}

}  // namespace bridge::server

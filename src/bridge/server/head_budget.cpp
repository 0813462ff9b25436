#include "bridge/server/head_budget.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::server {

namespace asio = boost::asio;

HeadBudget::Share::Share(std::shared_ptr<HeadBudget> budget, std::uint64_t age,
                         const asio::any_io_executor& executor, std::function<void()> close)
    : budget_(std::move(budget)), age_(age), close_(std::move(close)), wake_(executor) {}

HeadBudget::Share::~Share() {
  Notices notices;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->release(age_, notices);
  }
  send(notices);
}

asio::awaitable<bool> HeadBudget::Share::grow(std::size_t bytes, Clock::time_point deadline) {
  Notices notices;
  Asked asked;
  {
    std::lock_guard lock(budget_->mutex_);
    asked = budget_->ask(age_, bytes, notices);
  }
  send(notices);
  if (asked != Asked::waiting) co_return asked == Asked::counted;
  for (;;) {
    wake_.expires_at(deadline);
    const auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    notices.clear();
    std::optional<bool> over;
    {
      std::lock_guard lock(budget_->mutex_);
      over = budget_->after_wait(age_, !ec, notices);
    }
    send(notices);
    if (over) co_return *over;
  }
}

std::shared_ptr<HeadBudget::Share> HeadBudget::open(const asio::any_io_executor& executor,
                                                    std::function<void()> close) {
  std::lock_guard lock(mutex_);
  const std::uint64_t age = next_age_++;
  auto share = std::make_shared<Share>(shared_from_this(), age, executor, std::move(close));
  Head head;
  head.executor = executor;
  head.share = share;
  open_.emplace(age, std::move(head));
  return share;
}

HeadBudget::Asked HeadBudget::ask(std::uint64_t age, std::size_t bytes, Notices& notices) {
  const auto own = open_.find(age);
  if (own == open_.end()) return Asked::closed;
  if (waiting_.empty() && used_ + bytes <= limit_) {
    used_ += bytes;
    own->second.bytes += bytes;
    return Asked::counted;
  }
  // Room for this head and every one already waiting, once the closed ones have
  // gone: the oldest make it.
  while (used_ - leaving_ + wanted_ + bytes > limit_) {
    const auto oldest = open_.begin();
    const bool itself = oldest->first == age;
    close(oldest, notices);
    if (itself) {
      std::erase_if(notices, [age](const Notice& n) { return n.age == age; });  // it ends by itself
      return Asked::closed;
    }
  }
  auto& head = own->second;
  head.wanted = bytes;
  head.ticket = next_ticket_++;
  waiting_.emplace(head.ticket, age);
  wanted_ += bytes;
  grant_waiting(notices);  // the room may be there already
  if (!head.granted) return Asked::waiting;
  head.granted = false;
  std::erase_if(notices, [age](const Notice& n) { return n.age == age; });
  return Asked::counted;
}

std::optional<bool> HeadBudget::after_wait(std::uint64_t age, bool timed_out, Notices& notices) {
  const auto own = open_.find(age);
  if (own == open_.end()) return false;  // closed while it waited
  auto& head = own->second;
  if (head.granted) {
    head.granted = false;
    return true;
  }
  if (!timed_out) return std::nullopt;  // woken by a notice meant for an earlier wait
  waiting_.erase(head.ticket);
  wanted_ -= head.wanted;
  head.wanted = 0;
  grant_waiting(notices);  // those behind it may fit
  return false;
}

void HeadBudget::release(std::uint64_t age, Notices& notices) {
  if (const auto own = open_.find(age); own != open_.end()) {
    auto& head = own->second;
    used_ -= head.bytes;
    if (head.wanted > 0) {
      waiting_.erase(head.ticket);
      wanted_ -= head.wanted;
    }
    open_.erase(own);
  } else if (const auto gone = closed_.find(age); gone != closed_.end()) {
    used_ -= gone->second.bytes;
    leaving_ -= gone->second.bytes;
    closed_.erase(gone);
  }
  grant_waiting(notices);
}

void HeadBudget::close(std::map<std::uint64_t, Head>::iterator head, Notices& notices) {
  auto node = open_.extract(head);
  auto& closing = node.mapped();
  if (closing.wanted > 0) {
    waiting_.erase(closing.ticket);
    wanted_ -= closing.wanted;
    closing.wanted = 0;
  }
  leaving_ += closing.bytes;
  notices.push_back({node.key(), closing.executor, closing.share, Step::stop});
  closed_.insert(std::move(node));
}

void HeadBudget::grant_waiting(Notices& notices) {
  while (!waiting_.empty()) {
    const auto first = waiting_.begin();
    const std::uint64_t age = first->second;
    auto& head = open_.at(age);
    if (used_ + head.wanted > limit_) return;
    used_ += head.wanted;
    head.bytes += head.wanted;
    wanted_ -= head.wanted;
    head.wanted = 0;
    head.granted = true;
    waiting_.erase(first);
    notices.push_back({age, head.executor, head.share, Step::wake});
  }
}

// Each on its connection's own executor, where its share lives and dies: alive
// there, its head is still being read.
void HeadBudget::send(const Notices& notices) {
  for (const auto& notice : notices) {
    asio::post(notice.executor, [share = notice.share, step = notice.step] {
      const auto alive = share.lock();
      if (!alive) return;
      if (step == Step::stop) alive->close_();
      alive->wake_.cancel();
    });
  }
}

}  // namespace bridge::server

#pragma once
// A mutex-guarded value that remembers a crash.
//
// When an exception escapes while the lock is held, the value may be half-changed;
// from then on every caller is refused with the lock's own message instead of seeing
// that value ("config", "job log", "fiscal journal").

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace bridge {

struct LockBroken {
  std::string message;
};

template <class T>
class Locked {
 public:
  Locked(std::string message, T value) : message_(std::move(message)), value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs f(value) under the lock and gives its result, or LockBroken when an earlier
  // holder crashed. An exception from f breaks the lock and is passed on.
  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F&, T&>, LockBroken> {
    using R = std::invoke_result_t<F&, T&>;
    std::lock_guard guard(mutex_);
    if (broken_) return std::unexpected(LockBroken{message_});
    try {
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // A full copy of the value taken under the lock.
  std::expected<T, LockBroken> copy() {
    return with([](T& v) { return v; });
  }

  const std::string& message() const { return message_; }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::string message_;
  T value_;
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T>
Shared<T> make_shared_locked(std::string message, T value) {
  return std::make_shared<Locked<T>>(std::move(message), std::move(value));
}

}  // namespace bridge

#pragma once
// Whether the job server listens. The server records each failed try to bind its
// port and the bind that works; the window reads it to show why it does not listen,
// instead of an address that answers nothing.

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/system/error_code.hpp>

namespace bridge::server {

struct ListenFailure {
  std::uint16_t port = 0;
  boost::system::error_code error;
};

class ListenState {
 public:
  void failed(ListenFailure failure) {
    std::lock_guard lock(mutex_);
    failure_ = failure;
  }

  void listening() {
    std::lock_guard lock(mutex_);
    failure_.reset();
  }

  // Why the server does not listen; nothing while it listens or before it tried.
  std::optional<ListenFailure> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ListenFailure> failure_;
};

}  // namespace bridge::server

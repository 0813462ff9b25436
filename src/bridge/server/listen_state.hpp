#pragma once
// Whether the job server could listen. The server records a failed bind once; the
// window reads it to show why, instead of an address that answers nothing.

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

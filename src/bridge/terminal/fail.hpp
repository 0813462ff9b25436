#pragma once
// Terminal failures and the reply the page gets for each.

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "bridge/common/json.hpp"

namespace bridge::terminal {

struct Fail {
  std::string error;
  std::optional<std::string> detail;

  // {"ok":false,"error":...} with "detail" only when there is one.
  json::Value json() const;

  static Fail bad_job() { return {"bad_job", std::nullopt}; }
};

// Why a connect failed: "refused", "no_route", "connect_timeout" or "io".
std::string_view connect_detail(const boost::system::error_code& ec);

// Why a send or a read on an open link failed: "reset", "eof" or "io".
std::string_view stream_detail(const boost::system::error_code& ec);

}  // namespace bridge::terminal

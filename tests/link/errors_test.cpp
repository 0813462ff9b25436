// System errors keep their kind, which callers act on (time-outs are retried, an
// unsupported operation is reported as such by the scale), and the system's text.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "bridge/fiscal/link/link.hpp"

namespace {

using bridge::fiscal::link::ErrorKind;

TEST(OsError, KindAndTextOfTheErrorNumber) {
  const std::pair<int, ErrorKind> cases[] = {
      {ENOENT, ErrorKind::NotFound},           {ETIMEDOUT, ErrorKind::TimedOut},
      {EAGAIN, ErrorKind::WouldBlock},         {EINTR, ErrorKind::Interrupted},
      {ECONNREFUSED, ErrorKind::ConnectionRefused}, {ECONNRESET, ErrorKind::ConnectionReset},
      {ECONNABORTED, ErrorKind::ConnectionAborted}, {EPIPE, ErrorKind::BrokenPipe},
      {EACCES, ErrorKind::PermissionDenied},   {ENOSYS, ErrorKind::Unsupported},
      {EOPNOTSUPP, ErrorKind::Unsupported},    {EIO, ErrorKind::Other},
  };
  for (const auto& [errnum, kind] : cases) {
    const auto e = bridge::fiscal::link::os_error(errnum);
    EXPECT_EQ(e.kind, kind) << errnum;
    EXPECT_EQ(e.text, std::strerror(errnum));
  }
}

}  // namespace

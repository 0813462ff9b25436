/*
 * Translates an errno value into the link's error kind and pairs it with the system's message, so
 * every OS failure on a link reaches the drivers in one shape.
 */
#include <cerrno>
#include <system_error>

#include "bridge/fiscal/link/link.hpp"

namespace bridge::fiscal::link {

namespace {

ErrorKind kind_of(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::NotFound;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ErrorKind::WouldBlock;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EINTR: return ErrorKind::Interrupted;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EPIPE: return ErrorKind::BrokenPipe;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    // Any unlisted errno becomes Other, and its text still names it.
    default: return ErrorKind::Other;
  }
}

}  // namespace

IoError os_error(int errnum) {
  // system_category().message is the thread-safe strerror.
  return {kind_of(errnum), std::system_category().message(errnum)};
}

}  // namespace bridge::fiscal::link

// Placeholder until the job server lands.
#include "bridge/server/serve.hpp"

namespace bridge::server {

boost::asio::awaitable<void> serve(SharedConfig, JobLog, std::uint16_t, runtime::BlockingPool&) { co_return; }

}  // namespace bridge::server

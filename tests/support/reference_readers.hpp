#pragma once
// Readers of job messages written the plain way, on the shared reader of text from
// outside: the job server's own readers, which build only the members a job reads,
// are checked against these.

#include <optional>
#include <string_view>

#include "bridge/common/json.hpp"

namespace testing_support {

// The terminal object of a message whose "type" is "terminal" (null when it has
// none), read whole with json::parse_marking_repeats; nothing for any other message.
// A message with `type` or `terminal` written twice is no terminal job; a key written
// twice in another member is ignored with that member, and one inside the terminal
// object is marked. Nesting deeper than the job server's limit is no terminal job.
std::optional<bridge::json::Value> terminal_job_of(std::string_view text);

}  // namespace testing_support

#pragma once
// A write to a pipe whose reader has gone (an `lp` that ended early, a FIFO or
// device whose reader went away mid-ticket) must fail with EPIPE, not end the
// bridge. Called before the first such write; the signal stays ignored for the
// life of the process.

namespace bridge::printer::detail {

void ignore_sigpipe();

}  // namespace bridge::printer::detail

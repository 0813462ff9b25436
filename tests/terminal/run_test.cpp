// Terminal jobs end to end against fake terminals on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/common/base64.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/runtime/lookup.hpp"
#include "bridge/terminal/resolve.hpp"
#include "bridge/terminal/terminal.hpp"
#include "loopback.hpp"

namespace {

using bridge::json::Value;
using namespace std::chrono_literals;
using namespace terminal_test;
using Clock = std::chrono::steady_clock;

// Taking the job by value puts it in the coroutine frame, so it lives for the whole of run even
// when the caller passed a temporary.
boost::asio::awaitable<Value> run_job(Value job, bridge::terminal::Slot& slot, bridge::runtime::BlockingPool& pool) {
  co_return co_await bridge::terminal::run(job, slot, pool);
}

std::string b64(const Bytes& bytes) { return bridge::base64::encode(bytes); }

// Replies are compared as compact JSON text, so a mismatch prints both sides.
std::string text(const Value& reply) { return bridge::json::dump_compact(reply); }

// The reply a recv gives for one frame: ok, plus the frame's bytes in base64.
Value frame_reply(const Bytes& bytes) { return Value{{"ok", true}, {"data", b64(bytes)}}; }

const Value ok = Value{{"ok", true}};
const Value bad_job = Value{{"ok", false}, {"error", "bad_job"}};
// The reply when there is no session: before any open, after close, or after a refused open.
const Value local = Value{{"ok", false}, {"error", "closed"}, {"detail", "local"}};
const Value timed_out = Value{{"ok", false}, {"error", "timeout"}, {"detail", "timeout"}};

Value fail(const char* error, const char* detail) { return Value{{"ok", false}, {"error", error}, {"detail", detail}}; }

// Each test drives one slot, the session state its jobs share: open fills it, send and recv use
// it, close empties it. Jobs run on the runtime's executor while the test thread plays the
// terminal through Peer.
class TerminalJobs : public ::testing::Test {
 protected:
  // Returns a future instead of waiting, for tests that must write to or read from the terminal
  // while the job is still running.
  std::future<Value> start(Value job) {
    return boost::asio::co_spawn(rt_.executor(), run_job(std::move(job), slot_, rt_.blocking()),
                                 boost::asio::use_future);
  }

  // The 60 s wait is far beyond any time limit the jobs set, so only a job that hangs trips it.
  Value call(Value job) {
    auto reply = start(std::move(job));
    if (reply.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "terminal job did not finish";
      std::abort();  // the job still uses the slot: nothing can be torn down safely
    }
    return reply.get();
  }

  // Builds an open job, with stx framing unless told otherwise.
  static Value open(const std::string& host, std::uint64_t port, const char* framing = "stx") {
    return Value{{"action", "open"}, {"framing", framing}, {"host", host}, {"port", port}};
  }
  Value open_local(const Listener& l, const char* framing = "stx") { return call(open("127.0.0.1", l.port(), framing)); }

  static Value send(const Bytes& bytes) { return Value{{"action", "send"}, {"data", b64(bytes)}}; }
  // A recv job waits up to timeout_ms for one frame; with 0 it only returns a frame that is
  // already buffered.
  static Value recv(std::uint64_t timeout_ms = 5000) { return Value{{"action", "recv"}, {"timeout_ms", timeout_ms}}; }
  static Value close() { return Value{{"action", "close"}}; }

  // Sends to a terminal on `port` that reset or closed its end, until a send fails,
  // and gives that reply. After an orderly close the first bytes still go out; the
  // terminal's reset follows them, and the next send comes once it has arrived.
  Value send_to_a_terminal_that_left(const Peer& peer) {
    Value reply = call(send(hex("01")));
    // link_gone waits until the bridge's end is gone, so the second send meets the reset instead
    // of racing it.
    if (reply == ok) {
      EXPECT_TRUE(peer.link_gone()) << "the terminal's reset never came";
      reply = call(send(hex("01")));
    }
    return reply;
  }

  // Declared first: the slot's link belongs to the run time and must go before it.
  bridge::runtime::Runtime rt_{2};
  bridge::terminal::Slot slot_;
};

TEST_F(TerminalJobs, RelaysBytesBothWaysAndClosesTheLink) {
  Listener terminal;
  // ASSERT, since without a session every later job would only give the local reply.
  ASSERT_EQ(text(open_local(terminal)), text(ok));
  Peer peer = terminal.accept();

  EXPECT_EQ(text(call(send(hex("01 02 03 FF")))), text(ok));
  EXPECT_EQ(peer.read(4), hex("01 02 03 FF"));

  peer.write(hex("02 41 03"));
  // The stx frame 02 41 03 comes back whole and base64 encoded.
  EXPECT_EQ(text(call(recv())), text(frame_reply(hex("02 41 03"))));

  EXPECT_EQ(text(call(close())), text(ok));
  // Close drops the link, which the terminal sees as the end of the stream.
  EXPECT_TRUE(peer.sees_eof());
  EXPECT_EQ(text(call(recv())), text(local));
  EXPECT_EQ(text(call(close())), text(ok)) << "closing without a session is fine too";
}

TEST_F(TerminalJobs, FramesArrivingTogetherAreReturnedOneByOneWithoutWaiting) {
  struct Case {
    const char* framing;
    Bytes wire;
    std::vector<Bytes> frames;
  };
  // For zvt the wire holds a 5-byte short frame, a 3-byte empty one, and an extended one whose FF
  // 01 00 gives a length of 1, so 6 bytes. Raw hands back everything one read got, so it yields
  // one frame.
  const std::vector<Case> cases = {
      {"zvt", hex("06 1E 02 41 42 80 00 00 06 1E FF 01 00 43"), {hex("06 1E 02 41 42"), hex("80 00 00"), hex("06 1E FF 01 00 43")}},
      {"ecreft", hex("02 41 03 7C 06"), {hex("02 41 03 7C"), hex("06")}},
      {"len4", hex("00 00 00 02 41 42 00 00 00 00"), {hex("00 00 00 02 41 42"), hex("00 00 00 00")}},
      {"stx", hex("02 41 03 02 03"), {hex("02 41 03"), hex("02 03")}},
      {"raw", hex("02 41 03 02 03"), {hex("02 41 03 02 03")}},
  };
  Listener terminal;
  // Every case reuses the listener; each open replaces the previous session and its buffer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing);
    ASSERT_EQ(text(open_local(terminal, c.framing)), text(ok));
    Peer peer = terminal.accept();
    peer.write(c.wire);
    ASSERT_TRUE(peer.delivered());  // all of it is waiting before the first read
    // The first recv reads once and gets every frame; the rest must come out of the bridge's own
    // buffer.
    EXPECT_EQ(text(call(recv())), text(frame_reply(c.frames.front())));
    for (std::size_t i = 1; i < c.frames.size(); ++i) {
      // A zero time limit: a frame that is already buffered needs no read.
      EXPECT_EQ(text(call(recv(0))), text(frame_reply(c.frames[i])));
    }
    EXPECT_EQ(text(call(recv(0))), text(timed_out)) << "nothing is left over";
  }
}

TEST_F(TerminalJobs, AFrameSplitAcrossReadsIsReassembled) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "ecreft")), text(ok));
  Peer peer = terminal.accept();
  // The recv starts before any bytes exist, so it has to keep reading across three pieces 80 ms
  // apart. Only the check byte after 03 completes the ecreft frame.
  auto reply = start(recv());
  for (const char* piece : {"02 41", "42 03", "7C"}) {
    std::this_thread::sleep_for(80ms);
    peer.write(hex(piece));
  }
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text(reply.get()), text(frame_reply(hex("02 41 42 03 7C"))));
}

TEST_F(TerminalJobs, OneReadTakesAtMost4096Bytes) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "raw")), text(ok));
  Peer peer = terminal.accept();
  // 5000 bytes that differ by position, so a wrong split or order shows.
  Bytes wire(5000);
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(i);
  peer.write(wire);
  ASSERT_TRUE(peer.delivered());
  // With raw framing a frame is what one read returned, at most 4096 bytes, so 5000 arrive as 4096
  // and then 904.
  EXPECT_EQ(text(call(recv())), text(frame_reply(Bytes(wire.begin(), wire.begin() + 4096))));
  EXPECT_EQ(text(call(recv())), text(frame_reply(Bytes(wire.begin() + 4096, wire.end()))));
}

TEST_F(TerminalJobs, TimeoutKeepsTheBytesOfAnUnfinishedFrame) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "stx")), text(ok));
  Peer peer = terminal.accept();
  peer.write(hex("02 41"));

  const auto begun = Clock::now();
  // The unfinished frame 02 41 cannot complete, so the recv runs to its 300 ms limit.
  EXPECT_EQ(text(call(recv(300))), text(timed_out));
  const auto waited = Clock::now() - begun;
  // 250 ms leaves room for timer slack; the upper bound only catches a wait that ignores the
  // limit.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);

  peer.write(hex("42 03"));
  // The two bytes kept from before join the new ones in one frame.
  EXPECT_EQ(text(call(recv())), text(frame_reply(hex("02 41 42 03"))));
}

TEST_F(TerminalJobs, OneDeadlineCoversTheWholeRecv) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "stx")), text(ok));
  Peer peer = terminal.accept();
  // A terminal that keeps sending without ever ending its frame, a byte every 100 ms
  // for 30 s unless stopped.
  constexpr int bytes = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread dribble([&] {
    peer.write(hex("02"));
    // stop lets the test end the thread early; the loop checks it only between bytes.
    for (int i = 0; i < bytes && !stop; ++i) {
      std::this_thread::sleep_for(100ms);
      peer.write(hex("41"));
      ++sent;
    }
  });
  // Under one 500 ms deadline, only about five bytes have gone out when the recv gives up.
  const auto reply = call(recv(500));
  // Stopping before the join keeps the test from waiting out all 300 bytes.
  stop = true;
  dribble.join();
  EXPECT_EQ(text(reply), text(timed_out));
  // Had each byte restarted the time limit, the job would have outlasted them all.
  EXPECT_LT(sent, bytes) << "each byte that arrived must not restart the time limit";
}

TEST_F(TerminalJobs, TerminalThatClosesGivesEofUntilClosed) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "stx")), text(ok));
  Peer peer = terminal.accept();
  // The terminal leaves in the middle of a frame, so no complete frame is ever there to return.
  peer.write(hex("02 41"));
  peer.close();
  // A clean end gives closed with detail eof, and every later recv and send on the same session
  // gives it again.
  EXPECT_EQ(text(call(recv())), text(fail("closed", "eof")));
  EXPECT_EQ(text(call(recv())), text(fail("closed", "eof"))) << "the session stays until the page closes it";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(call(send(hex("01")))), text(fail("closed", "eof"))) << "a link that ended takes no more bytes";
  }
  // Only close removes the failed session; recv then finds none.
  EXPECT_EQ(text(call(close())), text(ok));
  EXPECT_EQ(text(call(recv())), text(local));
}

TEST_F(TerminalJobs, ResetLinkGivesReset) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "stx")), text(ok));
  Peer peer = terminal.accept();
  // link_gone makes sure the reset has reached the bridge before the jobs run.
  peer.reset();
  ASSERT_TRUE(peer.link_gone());
  EXPECT_EQ(text(call(recv())), text(fail("closed", "reset")));
  EXPECT_EQ(text(call(send(hex("01")))), text(fail("closed", "reset")));
}

TEST_F(TerminalJobs, ALinkThatFailedAnswersEveryLaterJobAtOnce) {
  // The socket stays broken once a write or read on it failed: nothing more may be
  // waited for on it, or the page's connection would hang behind the job.
  struct Case {
    const char* what;
    bool reset;  // the terminal resets the link, else it closes it in order
  };
  for (const Case& c : {Case{"reset", true}, Case{"orderly close", false}}) {
    SCOPED_TRACE(c.what);
    Listener terminal;
    ASSERT_EQ(text(open_local(terminal, "stx")), text(ok));
    Peer peer = terminal.accept();
    // Either way, the first failing send reports reset, because after an orderly close the
    // terminal answers the bridge's bytes with a reset.
    c.reset ? peer.reset() : peer.close();
    const Value first = send_to_a_terminal_that_left(peer);
    EXPECT_EQ(text(first), text(fail("closed", "reset")));
    // Later sends and recvs, with or without a time limit, repeat the first failure at once
    // instead of waiting on the broken socket.
    for (const Value& job : {send(hex("02")), send(hex("03")), recv(), send(hex("04")), recv(0)}) {
      EXPECT_EQ(text(call(job)), text(first)) << text(job);
    }
    // Close still succeeds, and after it the session is gone.
    EXPECT_EQ(text(call(close())), text(ok));
    EXPECT_EQ(text(call(send(hex("05")))), text(local));
  }
}

TEST_F(TerminalJobs, FramesThatArrivedBeforeTheLinkFailedAreStillHandedOut) {
  // A terminal answers with two frames and closes; the page's next sends fail.
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "stx")), text(ok));
  Peer peer = terminal.accept();
  peer.write(hex("02 41 03 02 42 03"));
  peer.close();
  const Value reply = send_to_a_terminal_that_left(peer);
  ASSERT_EQ(text(reply), text(fail("closed", "reset")));
  // Frames buffered before the failure come out in order, and then the stored failure is repeated.
  EXPECT_EQ(text(call(recv())), text(frame_reply(hex("02 41 03"))));
  EXPECT_EQ(text(call(recv())), text(frame_reply(hex("02 42 03"))));
  EXPECT_EQ(text(call(recv())), text(reply));
}

TEST_F(TerminalJobs, SendToATerminalThatStopsReadingTimesOut) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "raw")), text(ok));
  Peer peer = terminal.accept();  // never reads
  // The largest send a job may carry, with a 300 ms limit on each send.
  Value job = send(Bytes(262'144, 0x41));
  job["timeout_ms"] = 300;
  // The socket buffers take a few sends; one of them must then wait, and only so long.
  Value reply = ok;
  Clock::duration waited{};
  // The terminal never reads, so sends succeed until the socket buffers fill. The loop stops at
  // the first reply that is not ok and keeps that send's wait; 200 tries bound it.
  for (int i = 0; i < 200 && reply == ok; ++i) {
    const auto begun = Clock::now();
    reply = call(job);
    waited = Clock::now() - begun;
  }
  EXPECT_EQ(text(reply), text(timed_out));
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  // The connection's next jobs go on; closing drops the link.
  EXPECT_EQ(text(call(close())), text(ok));
  // 30 s, since sees_eof first drains every byte the buffers held.
  EXPECT_TRUE(peer.sees_eof(30s));
}

TEST_F(TerminalJobs, BrokenFramingFailsTheSameWayUntilClosed) {
  struct Case {
    const char* framing;
    Bytes wire;
    Value failure;
  };
  // The same inputs frame_test checks: garbage before an ecreft frame, a lone 06 under stx, a len4
  // length one over the largest, and 100002 stx bytes without an end.
  const std::vector<Case> cases = {
      {"ecreft", hex("41 02 41 03 7C"), Value{{"ok", false}, {"error", "frame_garbage"}}},
      {"stx", hex("06"), Value{{"ok", false}, {"error", "frame_garbage"}}},
      {"len4", hex("00 0F 42 41"), Value{{"ok", false}, {"error", "frame_too_long"}}},
      {"stx", [] { Bytes b(100'002, 0x41); b[0] = 0x02; return b; }(), Value{{"ok", false}, {"error", "frame_too_long"}}},
  };
  Listener terminal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing);
    ASSERT_EQ(text(open_local(terminal, c.framing)), text(ok));
    Peer peer = terminal.accept();
    peer.write(c.wire);
    EXPECT_EQ(text(call(recv())), text(c.failure));
    peer.write(hex("02 41 03 7C"));  // a good frame afterwards does not help
    ASSERT_TRUE(peer.delivered());
    // The fault sticks. A complete frame written after it, and even a recv with no wait, give the
    // same failure until close.
    EXPECT_EQ(text(call(recv())), text(c.failure));
    EXPECT_EQ(text(call(recv(0))), text(c.failure));
    // Close drops the broken session and its link.
    EXPECT_EQ(text(call(close())), text(ok));
    EXPECT_TRUE(peer.sees_eof());
  }
  // A fresh session starts with an empty buffer.
  ASSERT_EQ(text(open_local(terminal, "ecreft")), text(ok));
  Peer peer = terminal.accept();
  // 06 alone is a whole ecreft frame, so nothing left over from the broken sessions sits in front
  // of it.
  peer.write(hex("06"));
  EXPECT_EQ(text(call(recv())), text(frame_reply(hex("06"))));
}

TEST_F(TerminalJobs, MalformedJobsKeepTheSession) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "stx")), text(ok));
  Peer peer = terminal.accept();
  peer.write(hex("02 41"));  // an unfinished frame that must survive every bad job

  const auto port = terminal.port();
  // Rejected jobs: ones that are not objects, and actions other than the exact lowercase names.
  // Open is rejected when the framing is not exactly named, when the port is missing, negative,
  // above 65535, written as 9100.0 or a string, and when the host is missing or not a string. Send
  // is rejected when data is missing, not a string, empty, unpadded, has nonzero leftover bits,
  // contains whitespace, has padding in the middle, uses the URL-safe alphabet, or decodes to over
  // 262144 bytes.
  const std::vector<Value> jobs = {
      nullptr,
      "open",
      Value::array({"open"}),
      Value::object(),
      Value{{"action", "Open"}},
      Value{{"action", "OPEN"}},
      Value{{"action", 1}},
      Value{{"action", "reopen"}},
      Value{{"action", "open"}, {"framing", "STX"}, {"host", "127.0.0.1"}, {"port", port}},
      Value{{"action", "open"}, {"framing", "s tx"}, {"host", "127.0.0.1"}, {"port", port}},
      Value{{"action", "open"}, {"framing", nullptr}, {"host", "127.0.0.1"}, {"port", port}},
      Value{{"action", "open"}, {"host", "127.0.0.1"}, {"port", port}},
      Value{{"action", "open"}, {"framing", "stx"}, {"host", "127.0.0.1"}, {"port", 65536}},
      Value{{"action", "open"}, {"framing", "stx"}, {"host", "127.0.0.1"}, {"port", -1}},
      Value{{"action", "open"}, {"framing", "stx"}, {"host", "127.0.0.1"}, {"port", 9100.0}},
      Value{{"action", "open"}, {"framing", "stx"}, {"host", "127.0.0.1"}, {"port", "9100"}},
      Value{{"action", "open"}, {"framing", "stx"}, {"host", "127.0.0.1"}},
      Value{{"action", "open"}, {"framing", "stx"}, {"host", 2130706433}, {"port", port}},
      Value{{"action", "open"}, {"framing", "stx"}, {"port", port}},
      Value{{"action", "send"}},
      Value{{"action", "send"}, {"data", 5}},
      Value{{"action", "send"}, {"data", ""}},
      Value{{"action", "send"}, {"data", "AQI"}},
      Value{{"action", "send"}, {"data", "AR=="}},
      Value{{"action", "send"}, {"data", "AQID\n"}},
      Value{{"action", "send"}, {"data", "AQ ID"}},
      Value{{"action", "send"}, {"data", "AQ==AQ=="}},
      Value{{"action", "send"}, {"data", "AQID-_=="}},
      send(Bytes(262'145, 0x41)),
  };
  for (const auto& job : jobs) {
    // Each bad job gets bad_job and leaves the session and its buffered bytes as they were.
    EXPECT_EQ(text(call(job)), text(bad_job)) << text(job);
  }
  EXPECT_TRUE(peer.quiet_for(50ms)) << "no bad job may reach or close the terminal";
  EXPECT_EQ(text(call(send(hex("01 02")))), text(ok));
  EXPECT_EQ(peer.read(2), hex("01 02"));
  peer.write(hex("03"));
  // The 02 41 kept through every bad job, plus the new 03, make one stx frame.
  EXPECT_EQ(text(call(recv())), text(frame_reply(hex("02 41 03"))));
}

TEST_F(TerminalJobs, SendTakesUpTo262144Bytes) {
  Listener terminal;
  ASSERT_EQ(text(open_local(terminal, "raw")), text(ok));
  Peer peer = terminal.accept();
  // 262144 bytes is the largest send; one byte more is bad_job, as the malformed-jobs test shows.
  Bytes big(262'144);
  // i * 7 cut to a byte gives a pattern in which lost or reordered bytes show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto reply = start(send(big));  // more than the socket buffers hold: the terminal must read
  // The test thread has to drain the bytes while the send is running, or the send could not
  // finish.
  EXPECT_EQ(peer.read(big.size()), big);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text(reply.get()), text(ok));
  EXPECT_EQ(text(call(send(hex("41")))), text(ok)) << "a one-byte send is the smallest";
  EXPECT_EQ(peer.read(1), hex("41"));
}

TEST_F(TerminalJobs, WithoutSessionSendAndRecvAreClosedLocal) {
  // With no session every send and recv gives the local reply, even a malformed one, so the
  // missing session is reported before the job's fields are checked.
  const std::vector<Value> jobs = {
      send(hex("01")),
      Value{{"action", "send"}, {"data", "not base64!"}},
      Value{{"action", "send"}},
      send(Bytes(262'145, 0)),
      recv(),
      Value{{"action", "recv"}, {"timeout_ms", "x"}},
  };
  for (const auto& job : jobs) EXPECT_EQ(text(call(job)), text(local)) << text(job);
  EXPECT_EQ(text(call(close())), text(ok));
}

TEST_F(TerminalJobs, RefusedOpensLeaveNoSession) {
  struct Case {
    Value job;
    Value reply;
  };
  // Refused like public addresses: loopback written as IPv4 inside IPv6, the unspecified
  // addresses, and port 0. A host with an embedded NUL fails the lookup, and a closed local port
  // is refused by the system.
  const Value not_allowed = Value{{"ok", false}, {"error", "terminal_host_not_allowed"}};
  // None of these addresses is ever connected to: each is refused first.
  const std::vector<Case> cases = {
      {open("203.0.113.5", 9100), not_allowed},
      {open("172.32.0.1", 9100), not_allowed},
      {open("0.0.0.0", closed_port()), not_allowed},
      {open("::ffff:127.0.0.1", closed_port()), not_allowed},
      {open("::", closed_port()), not_allowed},
      {open("127.0.0.1", 0), not_allowed},
      {open(std::string("127.0.0.1\0.example", 18), closed_port()), fail("terminal_unreachable", "dns")},
      {open("127.0.0.1", closed_port()), fail("terminal_unreachable", "refused")},
  };
  Listener terminal;
  // Each round first opens a working session, then sends the failing open. The old link must close
  // even though the new one never comes, and no session is left afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.job));
    ASSERT_EQ(text(open_local(terminal)), text(ok));
    Peer previous = terminal.accept();
    EXPECT_EQ(text(call(c.job)), text(c.reply));
    EXPECT_TRUE(previous.sees_eof()) << "a valid open closes the old link first";
    EXPECT_EQ(text(call(send(hex("01")))), text(local));
  }
}

TEST_F(TerminalJobs, OpenReplacesTheSession) {
  Listener first, second;
  ASSERT_EQ(text(open_local(first, "stx")), text(ok));
  Peer old_peer = first.accept();
  old_peer.write(hex("02 41"));
  ASSERT_EQ(text(open_local(second, "ecreft")), text(ok));
  Peer new_peer = second.accept();
  EXPECT_TRUE(old_peer.sees_eof());
  new_peer.write(hex("06"));
  EXPECT_EQ(text(call(recv())), text(frame_reply(hex("06")))) << "new framing, empty buffer";
  EXPECT_EQ(text(call(send(hex("15")))), text(ok));
  EXPECT_EQ(new_peer.read(1), hex("15"));
}

TEST_F(TerminalJobs, HostNamesAreLookedUp) {
  const auto found = bridge::runtime::lookup("localhost", 1);
  if (!found || found->empty() || found->front().address() != boost::asio::ip::make_address("127.0.0.1")) {
    GTEST_SKIP() << "localhost is not 127.0.0.1 first here";
  }
  Listener terminal;
  EXPECT_EQ(text(call(open("localhost", terminal.port()))), text(ok));
  Peer peer = terminal.accept();
  EXPECT_EQ(text(call(send(hex("41")))), text(ok));
  EXPECT_EQ(peer.read(1), hex("41"));
}

TEST_F(TerminalJobs, SilentTerminalTimesOutTheConnect) {
  SilentHost silent;
  Value job = open("127.0.0.1", silent.port());
  // timeout_ms on an open bounds the connect; the 400 ms check leaves room for timer slack.
  job["timeout_ms"] = 500;
  const auto begun = Clock::now();
  EXPECT_EQ(text(call(job)), text(fail("terminal_unreachable", "connect_timeout")));
  const auto waited = Clock::now() - begun;
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 10s);
  // A connect that timed out leaves no session.
  EXPECT_EQ(text(call(send(hex("01")))), text(local));
}

}  // namespace

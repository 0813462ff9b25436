// Terminal jobs through the job server: a page's WebSocket connection owns the link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "loopback.hpp"
#include "server/server_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace terminal_test;
using server_test::paired;
using server_test::RunningServer;
using testing_support::WsClient;
using testing_support::WsOptions;

WsOptions with_code() {
  WsOptions options;
  options.target = "/?token=ABCD2345";
  return options;
}

// Builds an open job for a loopback terminal; the framing word is spliced in without JSON
// escaping, so callers pass plain names, and the port goes in as an unquoted number.
std::string open_job(std::uint16_t port, const char* framing = "stx") {
  return R"({"type":"terminal","terminal":{"action":"open","framing":")" + std::string(framing) +
         R"(","host":"127.0.0.1","port":)" + std::to_string(port) + "}}";
}

// A failed request records a non-fatal failure and yields an empty string, so the caller's
// EXPECT_EQ fails on the reply instead of the test stopping.
std::string ask(WsClient& page, const std::string& job) {
  auto reply = page.request(job);
  EXPECT_TRUE(reply) << reply.error();
  return reply.value_or("");
}

TEST(TerminalThroughServer, OpensSendsReceivesAndClosesWithTheConnection) {
  RunningServer server(paired("ABCD2345"));
  Listener terminal;
  auto page = WsClient::connect(server.port, with_code());
  ASSERT_TRUE(page) << page.error();

  EXPECT_EQ(ask(*page, open_job(terminal.port())), R"({"ok":true})");
  Peer peer = terminal.accept();
  // "AQID" is base64 for the bytes 01 02 03, which the peer must read raw off the socket.
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"send","data":"AQID"}})"), R"({"ok":true})");
  EXPECT_EQ(peer.read(3), hex("01 02 03"));

  peer.write(hex("02 41 03 02 42"));
  // Keys may come in any order; replies shown here always list theirs alphabetically. "AkED" is
  // base64 for 02 41 03, the first whole frame, while the trailing 02 42 stays unanswered, so the
  // next recv waits its 200 ms and times out.
  EXPECT_EQ(ask(*page, R"({"terminal":{"action":"recv"},"type":"terminal"})"), R"({"data":"AkED","ok":true})");
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"recv","timeout_ms":200}})"),
            R"({"detail":"timeout","error":"timeout","ok":false})");
  EXPECT_EQ(ask(*page, R"({"type":"terminal"})"), R"({"error":"bad_job","ok":false})");
  // Framing in capitals, with no host or port, is refused as bad_job.
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"open","framing":"STX"}})"),
            R"({"error":"bad_job","ok":false})");
  // A well-formed open to a host off loopback is refused, yet the existing link is already gone,
  // as the next two checks show.
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"open","framing":"raw","host":"203.0.113.5","port":20007}})"),
            R"({"error":"terminal_host_not_allowed","ok":false})");
  EXPECT_TRUE(peer.sees_eof()) << "a valid open drops the old link first";
  // After a local drop, recv reports closed with detail "local" rather than a timeout.
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"recv"}})"),
            R"({"detail":"local","error":"closed","ok":false})");

  EXPECT_EQ(ask(*page, open_job(terminal.port())), R"({"ok":true})");
  Peer second = terminal.accept();
  page->close();
  // Closing the page's WebSocket ends the second link.
  EXPECT_TRUE(second.sees_eof()) << "the link ends with the WebSocket connection";
}

// A key written twice where the job reads it makes it "bad_job" and leaves the link
// as it was; one in a member that nothing reads is ignored with it.
TEST(TerminalThroughServer, AKeyWrittenTwiceCountsOnlyWhereTheJobReadsIt) {
  RunningServer server(paired("ABCD2345"));
  Listener terminal;
  auto page = WsClient::connect(server.port, with_code());
  ASSERT_TRUE(page) << page.error();
  const std::string ok = R"({"ok":true})";
  const std::string bad_job = R"({"error":"bad_job","ok":false})";

  // Duplicate keys sit only in "pad" and "x", members the open job never reads, so it succeeds.
  EXPECT_EQ(ask(*page, R"({"type":"terminal","pad":{"a":1,"a":[]},"terminal":{"action":"open","framing":"stx",)"
                       R"("host":"127.0.0.1","port":)" + std::to_string(terminal.port()) +
                       R"(,"x":1,"x":{"y":1,"y":2}}})"),
            ok);
  Peer peer = terminal.accept();
  // Only the first case duplicates an unread key ("note") and goes through; every other case
  // repeats a key its action reads and gets bad_job without touching the link.
  const struct {
    std::string job, reply;
  } cases[] = {
      {R"({"type":"terminal","terminal":{"action":"send","data":"AQID","note":"a","note":"b"}})", ok},
      {R"({"type":"terminal","terminal":{"action":"send","action":"recv","data":"AQID"}})", bad_job},
      {R"({"type":"terminal","terminal":{"action":"send","data":"AQID","data":"AQID"}})", bad_job},
      {R"({"type":"terminal","terminal":{"action":"send","data":"AQID","timeout_ms":9,"timeout_ms":9}})", bad_job},
      {R"({"type":"terminal","terminal":{"action":"recv","timeout_ms":1,"timeout_ms":90000}})", bad_job},
      {R"({"type":"terminal","terminal":{"action":"open","framing":"raw","host":"127.0.0.1","port":1,)"
       R"("timeout_ms":1,"timeout_ms":2}})",
       bad_job},
      {R"({"type":"terminal","type":"terminal","terminal":{"action":"close"}})", bad_job},
      {R"({"type":"terminal","terminal":{"action":"close"},"terminal":{"action":"close"}})", bad_job},
  };
  // Streaming the job names which case failed.
  for (const auto& c : cases) EXPECT_EQ(ask(*page, c.job), c.reply) << c.job;

  // The link is still the one opened first; close reads nothing but its action.
  peer.write(hex("02 41 03"));
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"recv"}})"), R"({"data":"AkED","ok":true})");
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"close","host":"a","host":"b"}})"), ok);
  // Reading up to 100 bytes gets just the first case's three, then the link ends.
  EXPECT_EQ(peer.read(100), hex("01 02 03")) << "only the first send went out, then the link ended";
}

TEST(TerminalThroughServer, ATerminalThatResetsDoesNotHoldUpThePage) {
  RunningServer server(paired("ABCD2345"));
  Listener terminal;
  WsOptions options = with_code();
  options.timeout = std::chrono::seconds(15);
  auto page = WsClient::connect(server.port, options);
  ASSERT_TRUE(page) << page.error();

  EXPECT_EQ(ask(*page, open_job(terminal.port())), R"({"ok":true})");
  Peer peer = terminal.accept();
  peer.reset();
  // The reset has to be seen on the peer side before the page sends, so the server meets a dead
  // socket.
  ASSERT_TRUE(peer.link_gone());
  const std::string send = R"({"type":"terminal","terminal":{"action":"send","data":"AQID"}})";
  const std::string reset = R"({"detail":"reset","error":"closed","ok":false})";
  EXPECT_EQ(ask(*page, send), reset);
  // A second send still reports "reset", so the first failure does not turn into a plain local
  // close.
  EXPECT_EQ(ask(*page, send), reset);
  // Other job types are still answered on the same connection after the terminal failed.
  EXPECT_EQ(ask(*page, R"({"type":"status"})"),
            R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
  // Close succeeds even though the link already died.
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"close"}})"), R"({"ok":true})");
}

TEST(TerminalThroughServer, DeeplyNestedMessageIsRefusedAndTheServerGoesOn) {
  RunningServer server(paired("ABCD2345"));
  auto page = WsClient::connect(server.port, with_code());
  ASSERT_TRUE(page) << page.error();
  // A million brackets in an unread member test that deep nesting is refused as bad_job; the close
  // that follows proves the server still answers.
  const std::size_t depth = 1'000'000;
  const std::string deep =
      R"({"type":"terminal","terminal":{"action":"close","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  EXPECT_EQ(ask(*page, deep), R"({"error":"bad_job","ok":false})");
  EXPECT_EQ(ask(*page, R"({"type":"terminal","terminal":{"action":"close"}})"), R"({"ok":true})");
}

TEST(TerminalThroughServer, EachConnectionHasItsOwnSession) {
  RunningServer server(paired("ABCD2345"));
  Listener terminal;
  auto first = WsClient::connect(server.port, with_code());
  auto second = WsClient::connect(server.port, with_code());
  ASSERT_TRUE(first && second);

  // "ecreft" is a framing the open job accepts alongside "stx".
  EXPECT_EQ(ask(*first, open_job(terminal.port(), "ecreft")), R"({"ok":true})");
  Peer peer = terminal.accept();
  // The second connection has no link of its own, so its send reports a local close even while the
  // first page holds one.
  EXPECT_EQ(ask(*second, R"({"type":"terminal","terminal":{"action":"send","data":"Bg=="}})"),
            R"({"detail":"local","error":"closed","ok":false})");
  peer.write(hex("06"));
  EXPECT_EQ(ask(*first, R"({"type":"terminal","terminal":{"action":"recv"}})"), R"({"data":"Bg==","ok":true})");

  // A page that vanishes without a closing handshake releases its link too.
  first = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(peer.sees_eof());
  EXPECT_EQ(ask(*second, R"({"type":"terminal","terminal":{"action":"close"}})"), R"({"ok":true})");
}

}  // namespace

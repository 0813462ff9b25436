/*
 * Exercises a loopback WebSocket server end to end over real sockets, across three areas. The
 * first is the upgrade handshake: pairing code in the query, origin list, limits on head size,
 * time and memory, and requests that announce a body. The second is messages: reply format, order,
 * concurrency, size limits and settings snapshots. The third is a listener retrying a port in use.
 * Each test starts a RunningServer from a paired configuration and drives it either byte by byte
 * through RawConnection or with framed text through WsClient. Settings are changed through
 * `server.settings->with`, which runs a lambda under the settings lock.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "bridge/common/base64.hpp"
#include "bridge/common/fd.hpp"
#include "peers/loopback.hpp"
#include "server_fixture.hpp"
#include "support/fake_printer.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using server_test::network_printer;
using server_test::paired;
using server_test::RunningServer;
using testing_support::RawConnection;
using testing_support::raw_exchange;
using testing_support::upgrade_request;
using testing_support::WsClient;

// The exact bytes a pairing refusal produces before the server closes; tests compare the whole
// stream with it, so any extra header or body byte fails them.
constexpr std::string_view refusal = "HTTP/1.1 403 Forbidden\r\n\r\nnot paired";

// Only the status line's prefix is checked, so any reason phrase after 101 counts as an upgrade.
bool upgraded(const std::string& answer) { return answer.starts_with("HTTP/1.1 101 "); }

// What the server makes of a request just written: an upgrade when `refused` is
// empty, else exactly `refused` and then the end of the connection.
void expect_answer(RawConnection& connection, std::string_view refused, const std::string& name) {
  // An empty `refused` is how callers ask for an upgrade, so this helper cannot expect an empty
  // refusal.
  if (refused.empty()) {
    // The upgraded connection stays open, so only the head is read; reading to the end would block
    // until the timeout.
    auto head = connection.read_until("\r\n\r\n");
    ASSERT_TRUE(head) << name << ": " << head.error();
    EXPECT_TRUE(upgraded(*head)) << name << ": " << *head;
  } else {
    // A refusal ends the connection, so reading to end of stream also proves that nothing follows
    // the expected bytes.
    auto answer = connection.read_to_end();
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_EQ(*answer, refused) << name;
  }
}

TEST(Handshake, RequestsAcceptedOrRefusedOnTheWire) {
  // `open` is built before the origin list is set, and the cases below treat it as a server with
  // no list; `listed` gets the same code plus the list.
  auto config = paired("ABCD2345");
  RunningServer open(config);
  config.allowed_origins = {"https://pos.example/"};
  RunningServer listed(config);
  // Odd codes: an empty one, one with a blank to show that '+' in the query decodes to it, and one
  // with malformed escapes to show they are matched as written.
  RunningServer no_code(paired(""));
  RunningServer spaced(paired("AB CD"));
  RunningServer percent(paired("X%4G%2"));

  // Each case names one of the servers above by reference; `accepted` false means the answer must
  // be exactly `refusal`.
  struct Case {
    const char* name;
    const RunningServer& server;
    std::string target;
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {"root path with the code", open, "/?token=ABCD2345", std::nullopt, true},
      {"other path, first token counts", open, "/pos/ws?shop=1&token=ABCD2345&token=NOPE", std::nullopt, true},
      {"first token wrong, second right", open, "/?token=NOPE&token=ABCD2345", std::nullopt, false},
      {"code in lower case", open, "/?token=abcd2345", std::nullopt, false},
      {"parameter name capitalised", open, "/?Token=ABCD2345", std::nullopt, false},
      {"no query", open, "/", std::nullopt, false},
      {"escape, upper-case hex", open, "/?token=%41BCD2345", std::nullopt, true},
      {"escape of a lower-case letter", open, "/?token=ABC%642345", std::nullopt, false},  // %64 is "d"
      {"escape, lower-case hex digit", open, "/?token=ABCD%3f2345", std::nullopt, false},
      {"escape of D", open, "/?token=ABC%442345", std::nullopt, true},
      {"code plus more", open, "/?token=ABCD2345X", std::nullopt, false},
      {"proper prefix", open, "/?token=ABCD", std::nullopt, false},
      {"plus decodes to a blank", spaced, "/?token=AB+CD", std::nullopt, true},
      {"bad escapes kept literally", percent, "/?token=X%4G%2", std::nullopt, true},
      {"empty code, no token at all", no_code, "/", std::nullopt, true},
      {"listed origin without its slash", listed, "/?token=ABCD2345", "https://pos.example", true},
      {"no origin with a list", listed, "/?token=ABCD2345", std::nullopt, false},
      {"origin not listed", listed, "/?token=ABCD2345", "https://evil.example", false},
      {"origin with a non-ASCII byte", listed, "/?token=ABCD2345", "https://pos.example\xC3\xA9", false},
      // A control byte or DEL makes the origin count as none.
      {"origin with a control byte, list set", listed, "/?token=ABCD2345", "https://pos.example\x01", false},
      {"origin with DEL, list set", listed, "/?token=ABCD2345", "https://pos.ex\x7F" "ample", false},
      {"origin with a control byte, no list", open, "/?token=ABCD2345", "https://pos.example\x01", true},
      {"origin of DEL only, no list", open, "/?token=ABCD2345", "\x7F", true},
      {"listed origin then a control byte, list set", listed, "/?token=ABCD2345", "https://pos.example\x1F", false},
  };
  // A fresh connection per case, since a refusal closes the one it came on.
  for (const auto& c : cases) {
    // Turns the owned optional string into an optional view of it, which stays valid for this
    // iteration.
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    auto connection = RawConnection::connect(c.server.port);
    ASSERT_TRUE(connection) << c.name;
    ASSERT_TRUE(connection->write(upgrade_request(c.server.port, c.target, origin)));
    // Accepted cases pass an empty view, which `expect_answer` reads as "expect an upgrade".
    expect_answer(*connection, c.accepted ? std::string_view() : refusal, c.name);
  }
}

TEST(Handshake, UpgradeResponseCarriesNoExtraHeaders) {
  RunningServer server(paired());
  auto connection = RawConnection::connect(server.port);
  ASSERT_TRUE(connection);
  std::string request = upgrade_request(server.port, "/?token=ABCD2345", "https://pos.example");
  // A page asking for a subprotocol gets none.
  request.insert(request.size() - 2, "Sec-WebSocket-Protocol: pos\r\n");
  ASSERT_TRUE(connection->write(request));
  auto head = connection->read_until("\r\n\r\n");
  ASSERT_TRUE(head) << head.error();
  ASSERT_TRUE(upgraded(*head)) << *head;
  std::vector<std::string> names;
  std::string_view rest(*head);
  // Skips the status line; what remains is header lines up to the blank line.
  rest.remove_prefix(rest.find("\r\n") + 2);
  // Terminates because a successful read_until leaves the head ending in "\r\n\r\n"; each pass
  // takes the text up to ':' as the field name.
  while (!rest.starts_with("\r\n")) {
    names.emplace_back(rest.substr(0, rest.find(':')));
    rest.remove_prefix(rest.find("\r\n") + 2);
  }
  // Sorted, so header order does not matter; the expected list is written in sorted order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Sec-WebSocket-Accept", "Server", "Upgrade"}));
}

// Cookies for 127.0.0.1 are shared by every local web application, so a browser may
// send tens of kilobytes of them with the upgrade request.
TEST(Handshake, LargeRequestHeadsUpTo64KiB) {
  RunningServer server(paired());
  // The cookie adds `size` bytes plus the field name and the rest of the request, so the whole
  // head is a little larger than `size`.
  const auto with_cookie = [&](std::size_t size) {
    std::string request = upgrade_request(server.port, "/?token=ABCD2345", "https://pos.example");
    request.insert(request.size() - 2, "Cookie: c=" + std::string(size, 'x') + "\r\n");
    return request;
  };
  {
    auto connection = RawConnection::connect(server.port);
    ASSERT_TRUE(connection);
    // 60 KiB of cookie plus the other fields still stays under 64 KiB, and is upgraded.
    ASSERT_TRUE(connection->write(with_cookie(60 * 1024)));
    auto head = connection->read_until("\r\n\r\n");
    ASSERT_TRUE(head) << head.error();
    EXPECT_TRUE(upgraded(*head)) << *head;
  }
  // At 64 KiB the cookie alone reaches the limit and the other fields push the head past it; 200
  // KiB is far past it. Both must get 431.
  for (const std::size_t size : {64 * 1024, 200 * 1024}) {
    auto answer = raw_exchange(server.port, with_cookie(size));
    ASSERT_TRUE(answer) << size << ": " << answer.error();
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 431 ")) << size << ": " << *answer;
  }
  // The server goes on as before.
  EXPECT_TRUE(WsClient::connect(server.port, {.target = "/?token=ABCD2345"}));
}

// An upgrade request has no body. One that announces one is refused before the
// pairing check, unread, however it announces it; an empty one is no body.
TEST(Handshake, RequestsThatAnnounceABodyAreRefusedUnread) {
  RunningServer server(paired());
  // The exact answer for an announced body, compared byte for byte, including its Content-Length
  // and Connection fields.
  const std::string body_refused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Builds a request with the given code, extra header fields inserted before the blank line, and
  // `body` appended after the head.
  const auto with = [&](std::string_view token, std::string_view fields, std::string_view body) {
    std::string request = upgrade_request(server.port, "/?token=" + std::string(token), std::nullopt);
    request.insert(request.size() - 2, fields);
    return request + std::string(body);
  };
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // empty: upgraded
  } cases[] = {
      {"Content-Length 0, right code", with("ABCD2345", "Content-Length: 0\r\n", ""), ""},
      {"Content-Length 0, wrong code", with("WRONG", "Content-Length: 0\r\n", ""), std::string(refusal)},
      {"Content-Length 5, right code", with("ABCD2345", "Content-Length: 5\r\n", "hello"), body_refused},
      {"Content-Length 5, wrong code", with("WRONG", "Content-Length: 5\r\n", "hello"), body_refused},
      {"chunked, right code", with("ABCD2345", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       body_refused},
      {"another coding, wrong code", with("WRONG", "Transfer-Encoding: gzip\r\n", "hello"), body_refused},
      {"Content-Length past 8 MiB", with("ABCD2345", "Content-Length: 20000000\r\n", "hello"), body_refused},
      {"negative Content-Length", with("ABCD2345", "Content-Length: -1\r\n", ""), body_refused},
      {"Content-Length past 64 bits", with("WRONG", "Content-Length: 18446744073709551616\r\n", "hello"),
       body_refused},
      {"Content-Length not a number", with("ABCD2345", "Content-Length: 5x\r\n", "hello"), body_refused},
      {"two differing Content-Length", with("ABCD2345", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello"),
       body_refused},
      {"Content-Length, then chunked",
       with("ABCD2345", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       body_refused},
      {"chunked, then Content-Length 0", with("WRONG", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", ""),
       body_refused},
  };
  for (const auto& c : cases) {
    // Each case connects anew, because every refusal closes its connection.
    auto connection = RawConnection::connect(server.port, std::nullopt, 10s);
    ASSERT_TRUE(connection) << c.name;
    ASSERT_TRUE(connection->write(c.request)) << c.name;
    expect_answer(*connection, c.answer, c.name);
  }
}

// A peer that never finishes its request head holds a descriptor of the server; it
// gets the time any page needs and no more, however it trickles. An upgraded
// connection may stay idle as long as it likes.
TEST(Handshake, RequestHeadsNotCompleteInTimeAreClosed) {
  // The one-second allowance is handed to the server as its `request_head` limit.
  constexpr auto limit = 1s;
  RunningServer server(paired(), std::make_shared<bridge::server::FiscalJournal>(),
                       server_test::ConnectionThreads::every, {.request_head = limit});
  // Upgraded before the slow peers arrive and idle through both cases, each of which lasts at
  // least `limit`; it is checked at the end.
  auto idle = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(idle) << idle.error();

  const std::string request = upgrade_request(server.port, "/?token=ABCD2345", std::nullopt);
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // between single bytes; none: half the head, then nothing
  } cases[] = {{"half a head, then nothing", 0ms}, {"a byte every 50 ms", 50ms}};
  for (const auto& c : cases) {
    // A bare socket, so the test controls every send and can see the close as a recv of zero or an
    // error.
    bridge::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const auto address = peers::loopback(server.port);
    // Before the server can have accepted it, where its time starts.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << c.name;
    std::size_t sent = 0;
    if (c.pause == 0ms) {
      sent = request.size() / 2;
      // MSG_NOSIGNAL makes a send after the server's close return an error instead of raising
      // SIGPIPE.
      ASSERT_EQ(::send(fd.get(), request.data(), sent, MSG_NOSIGNAL), static_cast<ssize_t>(sent)) << c.name;
    }
    std::string received;
    bool closed = false;
    // The 20 s bound keeps the loop finite if the server never closes; `closed` then stays false
    // and the test fails.
    while (!closed && std::chrono::steady_clock::now() - start < 20s) {
      // Never the last two bytes: the head stays incomplete.
      if (c.pause > 0ms && sent + 2 < request.size() &&
          ::send(fd.get(), request.data() + sent++, 1, MSG_NOSIGNAL) != 1) {
        break;
      }
      pollfd p{fd.get(), POLLIN, 0};
      // Waits one pause, or 100 ms when there is no pause; a timeout skips the read and goes on to
      // the next byte.
      if (::poll(&p, 1, static_cast<int>(c.pause > 0ms ? c.pause.count() : 100)) <= 0) continue;
      char chunk[256];
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed.
      const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
      closed = n <= 0;
    }
    EXPECT_TRUE(closed) << c.name;
    // Nothing at all may arrive: the head is closed without any HTTP answer.
    EXPECT_EQ(received, "") << c.name;
    // `start` was taken before connect, so the measured time is at least the server's own; if the
    // server waits its full limit, this holds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit) << c.name;
  }

  // Upgraded before the others came, idle since: still open.
  EXPECT_EQ(idle->request(R"({"type":"status"})").value_or("no reply"),
            R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
  // A page that comes now is upgraded as ever.
  auto later = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->request(R"({"type":"status"})").value_or("no reply"),
            R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
}

// Heads still being read share one budget of memory. Past it the oldest unfinished
// heads are closed without an answer, and the newer ones are read on.
TEST(Handshake, UnfinishedHeadsPastTheirBudgetAreClosedOldestFirst) {
  // Room for a few heads of 50 KiB. On one thread, so that the heads are taken up in
  // the order they were connected.
  RunningServer server(paired(), std::make_shared<bridge::server::FiscalJournal>(), server_test::ConnectionThreads::one,
                       {.request_heads = 256 * 1024});
  std::string request = upgrade_request(server.port, "/?token=ABCD2345", std::nullopt);
  // Each head carries a 50 KiB cookie, so eight of them (about 400 KiB) exceed the budget, while
  // four or five fit.
  request.insert(request.size() - 2, "Cookie: c=" + std::string(50 * 1024, 'x') + "\r\n");
  // The head without its final CRLF, so the server keeps waiting for the rest.
  const std::string_view unfinished = std::string_view(request).substr(0, request.size() - 2);
  constexpr int count = 8;
  std::vector<RawConnection> heads;
  for (int i = 0; i < count; ++i) {
    auto connection = RawConnection::connect(server.port, std::nullopt, 5s);
    ASSERT_TRUE(connection) << i;
    ASSERT_TRUE(connection->write(unfinished)) << i;
    heads.push_back(std::move(*connection));
  }
  // From the newest on, each is upgraded once its head is finished, up to the first
  // that the server has closed without an answer; so were all older ones.
  int kept = 0;
  // Walks from the newest connection toward the oldest, finishing each head in turn.
  while (kept < count) {
    auto& head = heads[count - 1 - kept];
    if (!head.write("\r\n")) break;  // reset by the server, which closed it unread
    const auto answer = head.read_until("\r\n\r\n");
    if (!answer) {
      // A timeout would mean the server still holds the connection; any other error means it was
      // closed.
      EXPECT_EQ(answer.error().find("timeout"), std::string::npos) << answer.error();  // closed, not just silent
      break;
    }
    EXPECT_TRUE(upgraded(*answer)) << *answer;
    ++kept;
  }
  // At least the two newest survive and at least one older head was closed, so the budget was both
  // enforced and not over-applied.
  EXPECT_GE(kept, 2);
  EXPECT_LT(kept, count);
  // Index count - 1 - kept is the first one found closed; every index below it is older and must
  // also read as an empty stream.
  for (int i = 0; i < count - 1 - kept; ++i) {
    auto answer = heads[i].read_to_end();
    ASSERT_TRUE(answer) << i << ": " << answer.error();
    EXPECT_EQ(*answer, "") << i;
  }
  // After dropping heads, the server still upgrades and answers a new page.
  auto page = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->request(R"({"type":"status"})").value_or("no reply"),
            R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
}

// A client frame: masked, as a client must send it.
std::string masked_text_frame(std::string_view payload) {
  // 0x81 is a final text frame; the second byte sets the mask bit and holds the length directly,
  // which only fits payloads of up to 125 bytes.
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size())};
  // Any fixed key works; the server must unmask with whatever key the frame carries.
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  frame.append(mask, 4);
  // Each payload byte is XORed with the key byte at its position mod 4, e.g. byte 5 with mask[1].
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

TEST(Handshake, MessagesInTheSameWriteAsTheRequestAreAnswered) {
  RunningServer server(paired());
  auto connection = RawConnection::connect(server.port, std::nullopt, 5s);
  ASSERT_TRUE(connection);
  const std::string status = R"({"type":"status"})";
  const std::string reply = R"({"fiscal":null,"ok":true,"printers":[],"scale":null})";
  // Head and two frames go in one write, so the server must keep the bytes it read past the head
  // and treat them as messages.
  ASSERT_TRUE(connection->write(upgrade_request(server.port, "/?token=ABCD2345", std::nullopt) +
                                masked_text_frame(status) + masked_text_frame("nonsense")));
  auto head = connection->read_until("\r\n\r\n");
  ASSERT_TRUE(head) << head.error();
  ASSERT_TRUE(upgraded(*head)) << *head;
  const std::string bad_job = R"({"error":"bad_job","ok":false})";
  // Server frames are unmasked; both replies are under 126 bytes, so a single length byte follows
  // 0x81.
  const std::string expected = std::string{'\x81', static_cast<char>(reply.size())} + reply +
                               std::string{'\x81', static_cast<char>(bad_job.size())} + bad_job;
  // Reads until the second reply's text, which ends the stream the server has sent so far.
  auto frames = connection->read_until(bad_job);
  ASSERT_TRUE(frames) << frames.error();
  EXPECT_EQ(*frames, expected);
}

TEST(Handshake, ClientFromAnotherLoopbackAddressIsAdmitted) {
  RunningServer server(paired());
  auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345", .local_address = "127.0.0.2"});
  ASSERT_TRUE(client) << client.error();
  auto reply = client->request(R"({"type":"status"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
}

TEST(Handshake, NotAnUpgradeRequestGetsNoPairingAnswer) {
  RunningServer server(paired());
  // A plain GET with no upgrade fields and a wrong code must get neither a 403 nor a 101: the
  // pairing check applies only to upgrade requests.
  auto answer = raw_exchange(server.port, "GET /?token=WRONG HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, 5s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->starts_with("HTTP/1.1 403"));
  EXPECT_FALSE(upgraded(*answer));
}

TEST(Handshake, SettingsAreCopiedWhenTheConnectionIsAccepted) {
  // Connections on one thread: a later connection is answered only after the earlier
  // one's task has started, and so taken its copy.
  RunningServer server(paired("OLDCODE2"), std::make_shared<bridge::server::FiscalJournal>(),
                       server_test::ConnectionThreads::one);
  // Connected but silent, so it is accepted before the code changes and has not yet been checked.
  auto early = RawConnection::connect(server.port, std::nullopt, 5s);
  ASSERT_TRUE(early);
  // Upgrading this one on the single connection thread shows that `early`'s task has already run
  // far enough to take its copy.
  auto later = WsClient::connect(server.port, {.target = "/?token=OLDCODE2"});
  ASSERT_TRUE(later) << later.error();
  // `with` is truthy when the lambda ran under the lock.
  ASSERT_TRUE(server.settings->with([](auto& s) { s.token = "NEWCODE2"; }));

  // The connection accepted before the change still checks against the old code.
  ASSERT_TRUE(early->write(upgrade_request(server.port, "/?token=NEWCODE2", std::nullopt)));
  auto answer = early->read_to_end();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, refusal);
}

TEST(Handshake, RenewedCodeKeepsOpenConnectionsAndAppliesToNewOnes) {
  RunningServer server(paired("OLDCODE2"));
  auto before = WsClient::connect(server.port, {.target = "/?token=OLDCODE2"});
  ASSERT_TRUE(before) << before.error();
  // The code changes after `before` was upgraded; it must keep working while new connections use
  // the new code.
  ASSERT_TRUE(server.settings->with([](auto& s) { s.token = "NEWCODE2"; }));

  auto reply = before->request(R"({"type":"status"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->starts_with(R"({"fiscal":null,"ok":true)"));

  auto with_old = WsClient::connect(server.port, {.target = "/?token=OLDCODE2"});
  ASSERT_FALSE(with_old);
  // WsClient reports a refusal as the status and body text.
  EXPECT_EQ(with_old.error(), "status 403: not paired");
  EXPECT_TRUE(WsClient::connect(server.port, {.target = "/?token=NEWCODE2"}));
}

TEST(Handshake, BrokenSettingsLockClosesNewConnectionsWithoutAnswer) {
  RunningServer server(paired());
  auto open = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(open);
  // The lambda throws while holding the settings lock; `with` passes the exception on, and from
  // then on the tests expect the lock to be treated as broken.
  EXPECT_THROW(server.settings->with([](auto&) -> int { throw std::runtime_error("crash while held"); }),
               std::runtime_error);

  auto answer = raw_exchange(server.port, upgrade_request(server.port, "/?token=ABCD2345", std::nullopt));
  ASSERT_TRUE(answer) << answer.error();
  // An empty stream: a new connection is closed without any HTTP answer.
  EXPECT_EQ(*answer, "");

  // A job on a connection that was already open ends it without a reply.
  ASSERT_TRUE(open->send_text(R"({"type":"status"})"));
  // The open connection is ended when its next job needs the settings, and it gets no reply.
  EXPECT_FALSE(open->read_text());
}

TEST(Messages, RepliesAreCompactWithSortedKeys) {
  RunningServer server(paired());
  auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(client);
  struct Case {
    std::string message, reply;
  } cases[] = {
      {"this is not JSON", R"({"error":"bad_job","ok":false})"},
      {R"({"type":"PRINT"})", R"({"error":"bad_job","ok":false})"},
      {R"({"type":"print","role":"receipt","data":"QQ=="})", R"({"error":"no_printer","ok":false})"},
      {R"({"type":"status","id":7})", R"({"fiscal":null,"ok":true,"printers":[],"scale":null})"},
      {R"({"type":"terminal","terminal":{"action":"nonsense"}})", R"({"error":"bad_job","ok":false})"},
      // Members that no job reads are checked, not kept.
      {R"([{},{"type":"status"}])", R"({"error":"bad_job","ok":false})"},
      {R"([{},"terminal"])", R"({"error":"bad_job","ok":false})"},
      {R"({"type":"status","pad":[{},{"a":[1,"terminal"]}]})",
       R"({"fiscal":null,"ok":true,"printers":[],"scale":null})"},
      {R"({"type":"status","pad":{"a":1,"a":2}})", R"({"fiscal":null,"ok":true,"printers":[],"scale":null})"},
      {R"({"type":"terminal","pad":[{}],"terminal":{"action":"recv"}})",
       R"({"detail":"local","error":"closed","ok":false})"},
      {R"({"type":"terminal","pad":{"x":1,"x":1},"terminal":{"action":"recv"}})",
       R"({"detail":"local","error":"closed","ok":false})"},
  };
  for (const auto& c : cases) {
    auto reply = client->request(c.message);
    ASSERT_TRUE(reply) << c.message << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.message;
  }
}

TEST(Messages, BinaryMessageIsDroppedAndConnectionStays) {
  RunningServer server(paired());
  auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(client);
  // Two binary frames whose bytes would parse as JSON; because the next reply is the status,
  // neither produced a reply of its own.
  const std::vector<std::uint8_t> bytes = {'{', '}'};
  ASSERT_TRUE(client->send_binary(bytes));
  ASSERT_TRUE(client->send_binary(bytes));
  auto reply = client->request(R"({"type":"status"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
}

TEST(Messages, BackToBackJobsAreAnsweredInOrder) {
  testing_support::FakePrinter printer;
  auto config = paired();
  // The kitchen printer's port is closed, so a job for it retries and then fails as offline.
  config.printers = {network_printer("receipt", "Counter", printer.port()),
                     network_printer("kitchen", "Kitchen", testing_support::closed_port())};
  RunningServer server(config);
  auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(client);

  // The first job retries for about 4 s; the two after it wait for it.
  ASSERT_TRUE(client->send_text(R"({"type":"print","role":"kitchen","data":"QQ=="})"));
  ASSERT_TRUE(client->send_text(R"({"type":"print","role":"receipt","data":"Qg=="})"));
  ASSERT_TRUE(client->send_text(R"({"type":"status"})"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->read_text().value_or(""), R"({"error":"printer_offline","ok":false})");
  // The first reply comes only after the retries, about 4 s; 3.5 s leaves room for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
  // Only now has the second job been read: nothing reached the receipt printer earlier.
  EXPECT_EQ(client->read_text().value_or(""), R"({"attempts":1,"ok":true})");
  auto status = client->read_text();
  ASSERT_TRUE(status);
  // Only the start is checked; the list goes on with the kitchen printer.
  EXPECT_TRUE(status->starts_with(R"({"fiscal":null,"ok":true,"printers":[{"name":"Counter","role":"receipt"})"))
      << *status;
}

TEST(Messages, EveryJobSeesTheSettingsAsTheyAreWhenItStarts) {
  testing_support::FakePrinter first, second;
  auto config = paired();
  config.printers = {network_printer("receipt", "First", first.port())};
  RunningServer server(config);
  auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(client);
  // The job names no role and goes to the receipt printer configured at the time.
  EXPECT_EQ(client->request(R"({"type":"print","data":"QQ=="})").value_or(""), R"({"attempts":1,"ok":true})");
  ASSERT_TRUE(server.settings->with(
      [&](auto& s) { s.printers = {network_printer("receipt", "Second", second.port())}; }));
  EXPECT_EQ(client->request(R"({"type":"print","data":"Qg=="})").value_or(""), R"({"attempts":1,"ok":true})");
  // Each printer received exactly one job: the second job used the list as it was after the
  // change.
  EXPECT_EQ(first.wait_for(1).at(0).bytes, "A");
  EXPECT_EQ(second.wait_for(1).at(0).bytes, "B");
  // The log returns the newest record first, so the second job's printer comes first.
  const auto records = server.log.recent().value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].printer, "Second");
  EXPECT_EQ(records[1].printer, "First");
}

// Staff save settings in the window while pages connect and send jobs: every
// connection and every job copies them whole, as they were before a change or after
// it, never half-written.
TEST(Messages, SettingsChangedWhileJobsRunAreCopiedWhole) {
  testing_support::TempDir dir;
  const auto tickets = dir.path() / "front";
  // Path printers write into files in the temporary directory, so every ticket can be read back
  // afterwards.
  const auto front = server_test::path_printer("receipt", "Front", tickets.string());
  const auto kitchen = server_test::path_printer("kitchen", "Kitchen", (dir.path() / "kitchen").string());
  auto config = paired();
  config.printers = {front};
  RunningServer server(config);
  // The only two status replies possible if each job copies a whole list, with or without the
  // kitchen printer.
  const std::set<std::string> statuses = {
      R"({"fiscal":null,"ok":true,"printers":[{"name":"Front","role":"receipt"}],"scale":null})",
      R"({"fiscal":null,"ok":true,"printers":[{"name":"Front","role":"receipt"},{"name":"Kitchen","role":"kitchen"}],)"
      R"("scale":null})"};

  // Changes under the settings lock, as the window's commands make them, with
  // nothing else to order them against the jobs.
  std::atomic<std::size_t> changes{0};
  // Flips the printer list between the two variants about every 100 µs until stopped, one change
  // per `with` call.
  std::jthread window([&](std::stop_token stop) {
    for (bool both = true; !stop.stop_requested(); both = !both) {
      if (server.settings->with([&](auto& s) { s.printers = both ? std::vector{front, kitchen} : std::vector{front}; }))
        ++changes;
      std::this_thread::sleep_for(100us);
    }
  });

  constexpr int pages = 30;
  // Changes are counted across the page loop to show that the lists really did change while jobs
  // ran.
  const auto changes_before = changes.load();
  for (int i = 0; i < pages; ++i) {
    auto page = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
    ASSERT_TRUE(page) << page.error();
    const auto status = page->request(R"({"type":"status"})").value_or("no reply");
    EXPECT_TRUE(statuses.contains(status)) << status;
    // Every print goes to Front, which both lists contain, so each job must succeed whatever state
    // it copies.
    EXPECT_EQ(page->request(R"({"type":"print","data":"dGlja2V0"})").value_or("no reply"), R"({"attempts":1,"ok":true})");
  }
  const auto changes_meanwhile = changes.load() - changes_before;
  // Stops the changer before reading the file, so no further change races with the final check.
  window.request_stop();
  window.join();

  EXPECT_GE(changes_meanwhile, 2u) << "the settings changed while the pages were served";
  std::string expected;
  for (int i = 0; i < pages; ++i) expected += "ticket";
  // The file holds one ticket per page in sequence; a job that lost its printer or half-copied the
  // list would leave it short.
  EXPECT_EQ(testing_support::read_bytes(tickets), expected);
}

TEST(Messages, ConnectionsAreServedConcurrently) {
  auto config = paired();
  testing_support::FakePrinter printer;
  config.printers = {network_printer("kitchen", "Kitchen", testing_support::closed_port()),
                     network_printer("receipt", "Counter", printer.port())};
  RunningServer server(config);
  auto slow = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  auto quick = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(slow && quick);
  ASSERT_TRUE(slow->send_text(R"({"type":"print","role":"kitchen","data":"QQ=="})"));
  // While the first connection's job is retrying, the second one is answered.
  auto reply = quick->request(R"({"type":"print","role":"receipt","data":"QQ=="})");
  EXPECT_EQ(reply.value_or(""), R"({"attempts":1,"ok":true})");
  EXPECT_EQ(printer.wait_for(1).size(), 1u);
  EXPECT_EQ(slow->read_text().value_or(""), R"({"error":"printer_offline","ok":false})");
}

// Print data that no shifted, repeated or dropped piece of it can pass for.
std::vector<std::uint8_t> print_data(std::size_t bytes, unsigned seed) {
  // A fixed seed per job makes the data reproducible, and distinct seeds make the jobs differ.
  std::minstd_rand random(seed);
  std::vector<std::uint8_t> data(bytes);
  // Keeps the bits above the low seven of each generator output, truncated to a byte.
  for (auto& b : data) b = static_cast<std::uint8_t>(random() >> 7);
  return data;
}

TEST(Messages, LargeJobsArriveWholeHoweverTheyAreFramed) {
  testing_support::FakePrinter printer;
  auto config = paired();
  config.printers = {network_printer("receipt", "Counter", printer.port())};
  RunningServer server(config);
  // On one connection the sizes go up, down and up again: a connection makes room
  // for a large message by the size of its last one, which is then too much or too
  // little.
  const std::size_t sizes[] = {1'500'000, 300'000, bridge::server::max_print_bytes, 5'000, 2};
  struct Framing {
    const char* name;
    std::size_t frame_bytes;
  } framings[] = {{"one frame", 0}, {"frames of 1000 bytes", 1000}, {"frames of 64 KiB", 65536}};
  std::vector<std::string> sent;
  for (const auto& framing : framings) {
    auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345", .frame_bytes = framing.frame_bytes});
    ASSERT_TRUE(client) << client.error();
    for (const auto size : sizes) {
      // Seeds 1 to 15 across the three framings give every job distinct data.
      const auto data = print_data(size, static_cast<unsigned>(sent.size() + 1));
      // The data travels base64-encoded inside the JSON job.
      const std::string job = R"({"type":"print","data":")" + bridge::base64::encode(data) + R"("})";
      EXPECT_EQ(client->request(job).value_or("no reply"), R"({"attempts":1,"ok":true})")
          << framing.name << ", " << size << " bytes";
      sent.emplace_back(data.begin(), data.end());
    }
  }
  // The printer may finish reading one job after the next has been answered.
  std::vector<std::string> got;
  for (auto& received : printer.wait_for(sent.size())) got.push_back(std::move(received.bytes));
  ASSERT_EQ(got.size(), sent.size());
  // Both lists are sorted, so arrival order does not matter; the comparison is then element by
  // element.
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // `EXPECT_TRUE` with `==` keeps a failure message to the two sizes instead of printing
    // megabytes of data.
    EXPECT_TRUE(got[i] == sent[i]) << got[i].size() << " bytes arrived where " << sent[i].size() << " were sent";
  }
}

TEST(Messages, MessagesPastTheSizeLimitEndTheConnection) {
  // 16 << 20 is 16,777,216 bytes, the largest message the server is expected to answer.
  constexpr std::size_t limit = 16 << 20;
  RunningServer server(paired());
  struct Case {
    std::size_t frame_bytes;
    std::size_t size;
    bool answered;
  } cases[] = {{0, limit, true}, {0, limit + 1, false}, {4096, limit, true}, {4096, limit + 1, false}};
  for (const auto& c : cases) {
    auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345", .frame_bytes = c.frame_bytes});
    ASSERT_TRUE(client) << client.error();
    // White space and a number: valid JSON, but not a job.
    const std::string text = std::string(c.size - 1, ' ') + "1";
    const auto reply = client->request(text);
    if (c.answered) {
      EXPECT_EQ(reply.value_or("no reply"), R"({"error":"bad_job","ok":false})") << c.size << " in " << c.frame_bytes;
    } else {
      EXPECT_FALSE(reply) << c.size << " in " << c.frame_bytes << ": " << *reply;
    }
  }
}

// The program that held the port ends: the server listens from its next try on, and
// the window learns it, without a restart.
TEST(Listener, APortInUseIsTriedAgainUntilItIsFree) {
  // Keeps the last eight log lines; registering it under the server's logger name routes the
  // server's lines here.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  spdlog::register_logger(std::make_shared<spdlog::logger>(bridge::server::logger_name, sink));
  const auto log_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& line : sink->last_raw()) {
      // Every line logged here must be at error level.
      EXPECT_EQ(line.level, spdlog::level::err);
      lines.emplace_back(line.payload.begin(), line.payload.end());
    }
    return lines;
  };

  boost::asio::io_context other_program;
  // Port 0 takes a free port; this context is never run, so the port simply stays bound.
  auto held = bridge::server::listen_loopback(other_program.get_executor(), 0);
  ASSERT_TRUE(held) << held.error().message();
  const std::uint16_t port = held->local_endpoint().port();

  bridge::runtime::Runtime runtime(2);
  auto settings = bridge::make_shared_locked("config", paired());
  auto listening = std::make_shared<bridge::server::ListenState>();
  constexpr auto pause = 20ms;
  // `serve` runs detached on the listener executor and tries the port again every `pause`.
  boost::asio::co_spawn(runtime.listener(),
                        bridge::server::serve(settings, bridge::server::JobLog(), port, runtime.blocking(),
                                              std::make_shared<bridge::server::FiscalJournal>(), listening,
                                              runtime.executors(), pause),
                        boost::asio::detached);
  // Polls up to 1000 times, 10 ms apart, for about 10 s in all.
  const auto wait_until = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };

  ASSERT_TRUE(wait_until([&] { return listening->failure().has_value(); }));
  EXPECT_EQ(listening->failure()->port, port);
  // The failure records both the port and the reason, address in use.
  EXPECT_EQ(listening->failure()->error, boost::system::errc::address_in_use);
  // Many tries later, still the one line: the reason has not changed.
  std::this_thread::sleep_for(20 * pause);
  const std::string told = "Dozez Udirur could not listen on port " + std::to_string(port) + ": Address already in use";
  EXPECT_EQ(log_lines(), std::vector<std::string>{told});

  // Freeing the port lets the next try succeed, which clears the recorded failure.
  held->close();
  ASSERT_TRUE(wait_until([&] { return !listening->failure().has_value(); })) << "it never listened";
  auto page = WsClient::connect(port, {.target = "/?token=ABCD2345", .timeout = 10s});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->request(R"({"type":"status"})").value_or("closed"),
            R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
  // Success adds no line, so the log is unchanged.
  EXPECT_EQ(log_lines(), std::vector<std::string>{told}) << "listening is not logged";
  // Drops the logger so it does not outlive this test's sink.
  spdlog::drop(bridge::server::logger_name);
}

}  // namespace

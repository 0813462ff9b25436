// Opening TCP links and writing to them: refused and silent hosts, the first
// address only, write time-outs and peers that went away.

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge/fiscal/link/link.hpp"
#include "bridge/fiscal/link/tcp.hpp"
#include "peers.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::fiscal::link::ErrorKind;
using bridge::fiscal::link::IoError;
using bridge::fiscal::link::SocketAddress;
namespace link = bridge::fiscal::link;

SocketAddress address_of(std::uint16_t port) {
  const auto found = link::resolve("127.0.0.1", port);
  EXPECT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 1u);
  return found->front();
}

// The explicit length of 13 keeps the embedded NUL and 0xFF bytes, and it also takes in the
// literal's terminating NUL: twelve characters plus that NUL make 13 bytes, and all of them must
// arrive unchanged.
TEST(TcpOpen, ConnectsToALoopbackListenerAndCarriesBytesBothWays) {
  const link_test::Listener listener;
  auto opened = link::tcp("127.0.0.1", listener.port(), 2s);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  // The listen backlog completes the handshake, so link::tcp returns before accept is called;
  // accept then hands over the peer's end of that connection.
  const link_test::Fd peer = listener.accept();

  const std::string request("\x02\x00\xff request\x03", 13);
  ASSERT_TRUE((*opened)->send(link_test::bytes(request)).has_value());
  EXPECT_EQ(link_test::read_some(peer.get(), request.size()), request);

  link_test::write_all(peer.get(), "\x02reply\x03");
  const auto frame = (*opened)->receive(2s);
  ASSERT_TRUE(frame.has_value()) << frame.error().text;
  EXPECT_EQ(link_test::text(*frame), "\x02reply\x03");
}

// A refused port and a host that never answers must end in different error kinds, each with a
// non-empty text for the caller.
TEST(TcpOpen, FailuresOfTheConnection) {
  const link_test::SilentHost silent;
  struct Case {
    const char* what;
    std::uint16_t port;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"nothing listens", link_test::closed_port(), ErrorKind::ConnectionRefused},
      {"the host never answers", silent.port(), ErrorKind::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t0 = std::chrono::steady_clock::now();
    const auto opened = link::tcp("127.0.0.1", c.port, 300ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, c.kind) << opened.error().text;
    EXPECT_FALSE(opened.error().text.empty());
    // Both end well under 3 s: a refusal comes back at once, and the silent host ends after the
    // 300 ms connect limit.
    EXPECT_LT(took, 3s);
  }
}

// The time-out is checked from the other side here: the wait must not end before the 400 ms limit
// has passed.
TEST(TcpOpen, TheSilentHostWaitsForTheWholeLimit) {
  const link_test::SilentHost silent;
  const auto t0 = std::chrono::steady_clock::now();
  const auto opened = link::tcp("127.0.0.1", silent.port(), 400ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::TimedOut);
}

TEST(TcpOpen, OnlyTheFirstAddressIsTried) {
  const link_test::Listener listener;
  const SocketAddress live = address_of(listener.port());
  const SocketAddress dead = address_of(link_test::closed_port());

  // connect_first goes no further than the front of the list: with the dead address first it
  // reports the refusal, even though a live listener follows.
  const auto dead_first = link::connect_first(std::vector{dead, live}, 1s);
  ASSERT_FALSE(dead_first.has_value());
  EXPECT_EQ(dead_first.error().kind, ErrorKind::ConnectionRefused);

  const auto live_first = link::connect_first(std::vector{live, dead}, 1s);
  EXPECT_TRUE(live_first.has_value());

  // An empty list has nothing to try and reports the same NotFound text as a name the resolver
  // does not know.
  EXPECT_EQ(link::connect_first({}, 1s),
            std::unexpected(IoError{ErrorKind::NotFound, "unknown printer address"}));
}

// resolver_error maps getaddrinfo codes to link errors. EAI_SYSTEM takes its kind and text from
// the errno argument, so ETIMEDOUT becomes TimedOut with strerror's text, while EAI_AGAIN keeps
// the resolver's own message after a prefix.
TEST(TcpOpen, ResolverFailures) {
  struct Case {
    const char* what;
    int code;
    int errnum;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"name without address", EAI_NONAME, 0, ErrorKind::NotFound, "unknown printer address"},
      {"name without data", EAI_NODATA, 0, ErrorKind::NotFound, "unknown printer address"},
      {"resolver unreachable", EAI_AGAIN, 0, ErrorKind::Other,
       std::string("failed to look up address: ") + ::gai_strerror(EAI_AGAIN)},
      {"system error", EAI_SYSTEM, ETIMEDOUT, ErrorKind::TimedOut, std::strerror(ETIMEDOUT)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link::resolver_error(c.code, c.errnum), (IoError{c.kind, c.text})) << c.what;
  }
}

// Each literal gives exactly one address, and its family follows the literal's form.
TEST(TcpOpen, AddressLiteralsResolveWithoutALookup) {
  const auto v4 = link::resolve("127.0.0.1", 9100);
  ASSERT_TRUE(v4.has_value());
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->front().storage.ss_family, AF_INET);

  const auto v6 = link::resolve("::1", 9100);
  ASSERT_TRUE(v6.has_value());
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(v6->front().storage.ss_family, AF_INET6);
}

TEST(TcpSend, APeerThatNeverReadsEndsTheWriteAfterTheLimit) {
  const link_test::Listener listener;
  auto opened = link::tcp("127.0.0.1", listener.port(), 300ms);
  ASSERT_TRUE(opened.has_value());
  const link_test::Fd peer = listener.accept();
  // 64 << 20 is 67,108,864 bytes, far more than the socket buffers of both ends hold while the
  // peer never reads. The write has to give up with WouldBlock, and the 30 s bound catches a write
  // that never does.
  const std::vector<std::uint8_t> flood(64u << 20, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  const auto sent = (*opened)->send(flood);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::WouldBlock) << sent.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(TcpSend, APeerThatWentAwayGivesAnErrorNotASignal) {
  const link_test::Listener listener;
  auto opened = link::tcp("127.0.0.1", listener.port(), 2s);
  ASSERT_TRUE(opened.has_value());
  // Closing the accepted end straight away leaves the link talking to a peer that is gone.
  listener.accept().reset();
  std::optional<IoError> error;
  // The first write to a closed peer can still succeed, with the peer answering it with a reset,
  // so writes are retried 50 times at 20 ms (about one second). A later one must fail with EPIPE
  // or ECONNRESET as an error value, not kill the process with SIGPIPE.
  for (int i = 0; i < 50 && !error; ++i) {
    if (auto sent = (*opened)->send(link_test::bytes("ping")); !sent) error = sent.error();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->kind == ErrorKind::BrokenPipe || error->kind == ErrorKind::ConnectionReset) << error->text;
}

}  // namespace

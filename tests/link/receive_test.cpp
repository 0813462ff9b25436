// receive_framed against a loopback peer: frames cut out of a byte stream that
// arrives in pieces, with leading garbage, buffer limits and deadlines.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/fiscal/link/link.hpp"
#include "peers.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::fiscal::link::ErrorKind;
using bridge::fiscal::link::Framing;
using bridge::fiscal::link::IoError;
using bridge::fiscal::link::LinkBox;
using link_test::bytes;
using link_test::text;

const std::string STX = "\x02";
const std::string ETX = "\x03";

// This is the exact error a timed-out receive gives. Tests compare the whole value, including its
// text.
const IoError kNoReply{ErrorKind::TimedOut, "no reply"};

// A link connected to a loopback peer that the test plays by hand.
struct Connected {
  // The connect can complete before accept because the listener already exists. A failed connect
  // throws, and gtest reports the throw as a test failure.
  Connected() {
    auto opened = bridge::fiscal::link::tcp("127.0.0.1", listener.port(), 2s);
    if (!opened) throw std::runtime_error(opened.error().text);
    link = std::move(*opened);
    peer = listener.accept();
  }

  // Writes and waits until the bytes are in the link's socket, so that its next read
  // takes them all at once.
  void arrive(const std::string& data) const {
    link_test::write_all(peer.get(), data);
    link_test::wait_acknowledged(peer.get());
  }

  link_test::Listener listener;
  LinkBox link;
  link_test::Fd peer;
};

// The first receive drops "xx" and returns STX AB ETX, leaving "yy" in the buffer. Without a send
// in between, the next call returns "yy" plus "z"+ETX. With a send in between, the leftover bytes
// are cleared, so only "z"+ETX comes back.
TEST(Receive, GarbageBeforeTheFrameIsDroppedAndTheTailWaitsUntilTheNextSend) {
  struct Case {
    const char* what;
    bool send_between;
    std::string next;
  };
  const Case cases[] = {
      {"tail kept for the next call", false, "yyz" + ETX},
      {"send drops the tail", true, "z" + ETX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Connected t;
    const LinkBox& lk = t.link;
    const int p = t.peer.get();

    // arrive makes sure the trailing "yy" is taken in the same read as the frame, so it really is
    // left over in the buffer.
    t.arrive("xx" + STX + "AB" + ETX + "yy");
    const auto frame = lk->receive(2s);
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    EXPECT_EQ(text(*frame), STX + "AB" + ETX);

    if (c.send_between) {
      ASSERT_TRUE(lk->send(bytes("Q")).has_value());
      // Reading the "Q" confirms the send reached the peer before the next bytes are written.
      EXPECT_EQ(link_test::read_some(p, 1), "Q");
    }
    link_test::write_all(p, "z" + ETX);
    const auto next = lk->receive_framed(2s, Framing::terminator(0x03));
    ASSERT_TRUE(next.has_value()) << next.error().text;
    EXPECT_EQ(text(*next), c.next);
  }
}

// A separate thread writes the pieces 60 ms apart, so the link gets them in separate reads. Bytes
// before the start, such as "zz", and bytes after the end, such as "q", are not part of the frame.
// A text line is returned without its line ends.
TEST(Receive, FramesSplitOverSeveralReads) {
  struct Case {
    const char* what;
    Framing framing;
    std::vector<std::string> pieces;
    std::string frame;
  };
  const Case cases[] = {
      {"stx-etx", Framing::stx_etx(), {"zz" + STX + "A", "B", "C" + ETX + "q"}, STX + "ABC" + ETX},
      {"packet", Framing::packet(), {"xy<pa", "cket>x</pa", "cket>"}, "<packet>x</packet>"},
      {"text line", Framing::text_line(), {"\r\n12", ".5 kg", "\r\n"}, "12.5 kg"},
      {"stx-cr", Framing::stx_cr(), {STX + "S ", "  1.250 kg", "\r"}, STX + "S   1.250 kg\r"},
      {"terminator", Framing::terminator(0x06), {"a", "b\x06"}, "ab\x06"},
      {"fixed", Framing::fixed(0x02, 13), {"x" + STX + "12345", "6789012", "3"}, STX + "123456789012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Connected t;
    const int p = t.peer.get();
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        link_test::write_all(p, piece);
        std::this_thread::sleep_for(60ms);
      }
    });
    const auto frame = t.link->receive_framed(5s, c.framing);
    // The writer thread is joined before any ASSERT can return from the loop, so it never outlives
    // the peer it writes to.
    writer.join();
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    EXPECT_EQ(text(*frame), c.frame);
  }
}

// A scale that sends line after line: the line end stays buffered after a frame and
// is skipped by the next call, and line ends alone make no frame.
TEST(Receive, TextLinesOneAfterAnother) {
  Connected t;
  t.arrive("\r\n12.5 kg\r\n13.0 kg\n\r\n\r");
  // The first call reads everything; the second finds its line already buffered.
  for (const auto& [line, limit] : {std::pair{"12.5 kg", 2000ms}, std::pair{"13.0 kg", 0ms}}) {
    const auto frame = t.link->receive_framed(limit, Framing::text_line());
    ASSERT_TRUE(frame.has_value()) << frame.error().text;
    EXPECT_EQ(text(*frame), line);
  }
  // All that is left is "\r\n\r", line ends only, so no frame appears within the limit.
  EXPECT_EQ(t.link->receive_framed(200ms, Framing::text_line()), std::unexpected(kNoReply));
  link_test::write_all(t.peer.get(), "\n14.0 kg\r");
  const auto next = t.link->receive_framed(2s, Framing::text_line());
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ(text(*next), "14.0 kg");
}

// The "<pac" read before the deadline is kept, so the next call completes the tag with "ket>" and
// finds the packet.
TEST(Receive, APacketTagCutByTheDeadlineSurvivesIntoTheNextCall) {
  Connected t;
  t.arrive("noise<pac");
  EXPECT_EQ(t.link->receive_framed(200ms, Framing::packet()), std::unexpected(kNoReply));
  link_test::write_all(t.peer.get(), "ket>body</packet>");
  const auto frame = t.link->receive_framed(2s, Framing::packet());
  ASSERT_TRUE(frame.has_value()) << frame.error().text;
  EXPECT_EQ(text(*frame), "<packet>body</packet>");
}

// An incomplete frame is kept while it holds at most 2048 bytes under stx-etx and 16384 bytes
// under packet. One byte more and it is dropped. For example, STX plus 2048 'a' is 2049 bytes, so
// the ETX that follows has no start and the call gives "no reply". The 2049-byte packet case shows
// that the packet limit is separate from the stx-etx one. Under terminator, 16385 bytes are
// dropped, so only "b\x06" is returned.
TEST(Receive, AnOverlongIncompleteFrameIsDropped) {
  struct Case {
    const char* what;
    Framing framing;
    std::string start;   // everything read before the deadline of the first call
    std::string finish;  // what arrives afterwards
    std::optional<std::string> frame;  // none: "no reply"
  };
  const std::string packet_open = "<packet>";
  const std::string packet_close = "</packet>";
  const Case cases[] = {
      {"stx-etx at the limit", Framing::stx_etx(), STX + std::string(2047, 'a'), ETX,
       STX + std::string(2047, 'a') + ETX},
      {"stx-etx over the limit", Framing::stx_etx(), STX + std::string(2048, 'a'), ETX, std::nullopt},
      {"packet of 2,049 bytes", Framing::packet(), packet_open + std::string(2041, 'a'), packet_close,
       packet_open + std::string(2041, 'a') + packet_close},
      {"packet at the limit", Framing::packet(), packet_open + std::string(16376, 'a'), packet_close,
       packet_open + std::string(16376, 'a') + packet_close},
      {"packet over the limit", Framing::packet(), packet_open + std::string(16377, 'a'), packet_close, std::nullopt},
      {"terminator over the limit", Framing::terminator(0x06), std::string(16385, 'a'), "b\x06", "b\x06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Connected t;
    const int p = t.peer.get();
    link_test::write_all(p, c.start);
    EXPECT_EQ(t.link->receive_framed(500ms, c.framing), std::unexpected(kNoReply));
    link_test::write_all(p, c.finish);
    // A case that expects no frame gets a short limit, since it only checks for the time-out.
    const auto frame = t.link->receive_framed(c.frame ? 2000ms : 300ms, c.framing);
    if (c.frame) {
      ASSERT_TRUE(frame.has_value()) << frame.error().text;
      EXPECT_EQ(text(*frame), *c.frame);
    } else {
      EXPECT_EQ(frame, std::unexpected(kNoReply));
    }
  }
}

TEST(Receive, AZeroLimitGivesABufferedFrameAndNeverReads) {
  Connected t;
  t.arrive(STX + "A" + ETX + STX + "B" + ETX);
  auto first = t.link->receive(2s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text(*first), STX + "A" + ETX);

  // A buffered frame is returned even with no time left at all.
  auto second = t.link->receive(0ms);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(text(*second), STX + "B" + ETX);

  // Bytes waiting in the socket are not read with no time left.
  t.arrive(STX + "C" + ETX);
  // The bytes are already in the socket, yet a zero limit does not read them. The following 2 s
  // call reads them.
  EXPECT_EQ(t.link->receive(0ms), std::unexpected(kNoReply));
  auto third = t.link->receive(2s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(text(*third), STX + "C" + ETX);
}

// When the peer closes, the half-received frame is discarded and the call fails at once with
// ConnectionAborted instead of waiting out its 10 s.
TEST(Receive, APeerThatClosesEndsTheWaitAtOnce) {
  Connected t;
  link_test::write_all(t.peer.get(), STX + "half");
  t.peer.reset();
  const auto t0 = std::chrono::steady_clock::now();
  const auto got = t.link->receive(10s);
  EXPECT_EQ(got, std::unexpected(IoError{ErrorKind::ConnectionAborted, "printer closed the connection"}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Receive, ASilentPeerGivesNoReplyAfterTheLimit) {
  Connected t;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(t.link->receive(300ms), std::unexpected(kNoReply));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The call waits out the whole limit but not much longer. 3 s leaves room for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

}  // namespace

/*
 * Table tests for the bridge's pure terminal rules. They cover which addresses a terminal may
 * have, how connect and stream errors map to failure details, how failures render as JSON replies,
 * and how a job's timeout_ms becomes a wait. None of them opens a socket, and each row carries its
 * input as the failure message, so a failing row can be identified.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "bridge/terminal/allow.hpp"
#include "bridge/terminal/failure.hpp"
#include "bridge/terminal/terminal.hpp"

namespace {

namespace ip = boost::asio::ip;
using bridge::json::Value;
using namespace std::chrono_literals;

TEST(AllowList, PrivateLinkLocalAndLoopbackOnly) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"203.0.113.5", false},     {"8.8.8.8", false},         {"0.0.0.0", false},
      {"255.255.255.255", false}, {"100.64.0.1", false},      {"224.0.0.1", false},
      {"9.255.255.255", false},   {"10.0.0.0", true},         {"10.0.0.1", true},
      {"10.255.255.255", true},   {"11.0.0.1", false},        {"126.255.255.255", false},
      {"127.0.0.1", true},        {"127.255.255.254", true},  {"128.0.0.1", false},
      {"169.253.255.255", false}, {"169.254.0.1", true},      {"169.254.169.254", true},
      {"169.255.0.1", false},     {"172.15.255.255", false},  {"172.16.0.1", true},
      {"172.31.255.254", true},   {"172.32.0.1", false},      {"192.167.255.255", false},
      {"192.168.1.50", true},     {"192.169.0.1", false},     {"::1", true},
      {"::", false},              {"::2", false},             {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:192.168.1.50", false}, {"::10.0.0.1", false},
      {"64:ff9b::a00:1", false},  {"fc00::1", true},          {"fd12:3456::1", true},
      {"fdff:ffff::1", true},     {"fb00::1", false},         {"fe00::1", false},
      {"fe80::1", true},          {"febf:ffff::1", true},     {"fec0::1", false},
      {"ff02::1", false},         {"2001:db8::1", false},     {"2606:4700::1111", false},
  };
  for (const auto& [text, allowed] : cases) {
    EXPECT_EQ(bridge::terminal::address_allowed(ip::make_address(text)), allowed) << text;
  }
}

TEST(AllowList, EveryResolvedAddressMustBeAllowed) {
  // Builds endpoints on one port from address texts.
  auto list = [](std::initializer_list<const char*> texts) {
    std::vector<ip::tcp::endpoint> out;
    for (const char* t : texts) out.emplace_back(ip::make_address(t), 9100);
    return out;
  };
  // An empty resolution is refused, and one disallowed address refuses the whole list wherever it
  // stands in it.
  EXPECT_FALSE(bridge::terminal::all_allowed(list({})));
  EXPECT_TRUE(bridge::terminal::all_allowed(list({"192.168.1.50"})));
  EXPECT_TRUE(bridge::terminal::all_allowed(list({"::1", "127.0.0.1", "fe80::1"})));
  EXPECT_FALSE(bridge::terminal::all_allowed(list({"192.168.1.50", "203.0.113.5"})));
  EXPECT_FALSE(bridge::terminal::all_allowed(list({"203.0.113.5", "192.168.1.50"})));
  EXPECT_FALSE(bridge::terminal::all_allowed(list({"10.0.0.1", "fe80::1", "2001:db8::1"})));
}

// Wraps an errno value as a system error code, the way a socket call would report it.
boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }

TEST(FailureDetails, ConnectFailuresByKind) {
  // On connect, only refusal, the two unreachable errors and a timeout get a detail of their own;
  // anything else, end of stream included, is io.
  const std::vector<std::pair<boost::system::error_code, const char*>> cases = {
      {sys(ECONNREFUSED), "refused"},
      {sys(EHOSTUNREACH), "no_route"},
      {sys(ENETUNREACH), "no_route"},
      {sys(ETIMEDOUT), "connect_timeout"},
      {sys(ECONNRESET), "io"},
      {sys(EADDRNOTAVAIL), "io"},
      {sys(EACCES), "io"},
      {boost::asio::error::eof, "io"},
  };
  for (const auto& [ec, detail] : cases) EXPECT_EQ(code(bridge::terminal::connect_detail(ec)), detail) << ec.message();
}

TEST(FailureDetails, LinkFailuresByKind) {
  // On an open link, a timeout counts as reset like the abort and pipe errors, a clean end is eof,
  // and everything else is io.
  const std::vector<std::pair<boost::system::error_code, const char*>> cases = {
      {sys(ECONNRESET), "reset"},
      {sys(ECONNABORTED), "reset"},
      {sys(EPIPE), "reset"},
      {sys(ETIMEDOUT), "reset"},
      {boost::asio::error::eof, "eof"},
      {sys(ECONNREFUSED), "io"},
      {sys(EIO), "io"},
      {sys(EBADF), "io"},
      {sys(EHOSTUNREACH), "io"},
  };
  for (const auto& [ec, detail] : cases) EXPECT_EQ(code(bridge::terminal::stream_detail(ec)), detail) << ec.message();
}

TEST(FailureReply, DetailOnlyWhenThereIsOne) {
  using bridge::terminal::Detail;
  using bridge::terminal::Failure;
  using bridge::terminal::FailureKind;
  // The expected texts list keys in alphabetical order, and detail appears only when the failure
  // carries one.
  EXPECT_EQ(bridge::json::dump_compact(Failure::closed(Detail::Local).json()),
            R"({"detail":"local","error":"closed","ok":false})");
  EXPECT_EQ(bridge::json::dump_compact(Failure{FailureKind::HostNotAllowed, std::nullopt}.json()),
            R"({"error":"terminal_host_not_allowed","ok":false})");
  EXPECT_EQ(bridge::json::dump_compact(Failure::bad_job().json()), R"({"error":"bad_job","ok":false})");
}

TEST(FailureReply, EveryKindAndDetailHasItsCode) {
  using bridge::terminal::Detail;
  using bridge::terminal::FailureKind;
  // Each enum value has one fixed code; the two frame kinds match the codes frame_test expects.
  const std::vector<std::pair<FailureKind, const char*>> kinds = {
      {FailureKind::BadJob, "bad_job"},
      {FailureKind::HostNotAllowed, "terminal_host_not_allowed"},
      {FailureKind::Unreachable, "terminal_unreachable"},
      {FailureKind::Closed, "closed"},
      {FailureKind::Timeout, "timeout"},
      {FailureKind::FrameTooLong, "frame_too_long"},
      {FailureKind::FrameGarbage, "frame_garbage"},
  };
  for (const auto& [kind, text] : kinds) EXPECT_EQ(code(kind), text);
  const std::vector<std::pair<Detail, const char*>> details = {
      {Detail::Dns, "dns"},         {Detail::ConnectTimeout, "connect_timeout"}, {Detail::Refused, "refused"},
      {Detail::NoRoute, "no_route"}, {Detail::Io, "io"},                         {Detail::Local, "local"},
      {Detail::Reset, "reset"},     {Detail::Eof, "eof"},                       {Detail::Timeout, "timeout"},
  };
  for (const auto& [detail, text] : details) EXPECT_EQ(code(detail), text);
}

TEST(WaitOf, NonNegativeIntegerLiteralsCappedAtFiveMinutes) {
  // The fallback (10000 ms here) is used unless timeout_ms is a non-negative integer literal;
  // 300001 and 2^64-1 are both capped to 300000. A number written as 500.0 or 5e2 falls back even
  // though its value is whole, and so do strings, null, arrays and jobs that are not objects.
  const std::vector<std::pair<const char*, std::chrono::milliseconds>> cases = {
      {R"({})", 10'000ms},
      {R"({"timeout_ms":500})", 500ms},
      {R"({"timeout_ms":0})", 0ms},
      {R"({"timeout_ms":300000})", 300'000ms},
      {R"({"timeout_ms":300001})", 300'000ms},
      {R"({"timeout_ms":999999})", 300'000ms},
      {R"({"timeout_ms":18446744073709551615})", 300'000ms},
      {R"({"timeout_ms":18446744073709551616})", 10'000ms},  // beyond 64 bits: read as a fraction
      {R"({"timeout_ms":-5})", 10'000ms},
      {R"({"timeout_ms":2.5})", 10'000ms},
      {R"({"timeout_ms":500.0})", 10'000ms},
      {R"({"timeout_ms":5e2})", 10'000ms},
      {R"({"timeout_ms":"500"})", 10'000ms},
      {R"({"timeout_ms":null})", 10'000ms},
      {R"({"timeout_ms":[500]})", 10'000ms},
      {R"(null)", 10'000ms},
      {R"("timeout_ms")", 10'000ms},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(bridge::terminal::wait_of(Value::parse(text), 10'000ms), expected) << text;
  }
  // A fallback above five minutes is capped too, so 999999 becomes 300000 ms.
  EXPECT_EQ(bridge::terminal::wait_of(Value::object(), 999'999ms), 300'000ms) << "the fallback is capped too";
}

}  // namespace

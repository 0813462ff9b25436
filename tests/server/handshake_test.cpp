/*
 * Tests the checks made when a page asks to open the socket. percent_decode and utf8::lossy turn
 * raw bytes into text. query_token picks the raw token out of the request target. usable_origin
 * keeps an Origin only when it is plain printable ASCII. peer_admitted accepts loopback addresses
 * only. handshake_allowed combines the decoded token and the origin with the configured code and
 * allow list.
 */
#include "bridge/server/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/common/utf8.hpp"

namespace {

using bridge::server::handshake_allowed;
using bridge::server::peer_admitted;
using bridge::server::percent_decode;
using bridge::server::query_token;
using bridge::server::usable_origin;

// A "%" followed by two hex digits of either case becomes one byte. Any other "%" is kept and
// scanning resumes at the next character, so "%%41" gives "%A". A literal "+" becomes a space, but
// "%2B" stays a plus. The decoded bytes then go through lossy UTF-8.
TEST(PercentDecode, DecodesByteExactly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABCD2345", "ABCD2345"},
      {"%41BCD2345", "ABCD2345"},
      {"AB%2fCD", "AB/CD"},                 // lower-case digits
      {"AB%2FCD", "AB/CD"},                 // upper-case digits
      {"A+B", "A B"},
      {"%2B", "+"},                         // an escaped plus stays a plus
      {"AB%4", "AB%4"},                     // one byte after "%" at the end
      {"AB%", "AB%"},
      {"%G1x", "%G1x"},                     // not hexadecimal: kept with what follows
      {"%4G", "%4G"},
      {"%%41", "%A"},                       // the first "%" is kept, the second decodes
      {"%C3%A9", "\xC3\xA9"},               // bytes that form UTF-8 stay as they are
      {"%FF", "\xEF\xBF\xBD"},              // invalid UTF-8 becomes U+FFFD
      {"a%C3", "a\xEF\xBF\xBD"},
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Each maximal ill-formed subpart is replaced once. A sequence cut short counts as one
// replacement. Bytes that cannot continue any valid sequence are replaced one by one.
TEST(Utf8Lossy, ReplacesEachMaximalBrokenSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                           // a whole three-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                   // a whole four-byte sequence
      {"\xE2\x82", "\xEF\xBF\xBD"},                               // cut short: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // stray continuation bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::utf8::lossy(c.in), c.out);
}

// The query starts after the first "?" and is split on "&". The first piece whose name before "="
// is exactly "token" wins, and its value is everything after that first "=". The value is returned
// undecoded. An empty value, a missing "=" or a missing parameter all give "".
TEST(QueryToken, FirstPieceNamedExactlyTokenCounts) {
  struct Case {
    std::string target, raw;
  } cases[] = {
      {"/?token=ABCD2345", "ABCD2345"},
      {"/pos/any/path?x=1&token=ABCD2345&token=WRONG", "ABCD2345"},
      {"/?Token=ABCD2345", ""},
      {"/?tokens=ABCD2345", ""},
      {"/?xtoken=ABCD2345&token=B", "B"},
      {"/?token", ""},                        // no "=": not the parameter
      {"/?token=", ""},
      {"/?token=A=B", "A=B"},
      {"/", ""},
      {"/?", ""},
      {"/?&&token=A", "A"},
      {"/token=A", ""},                       // in the path, not the query
      {"/?a=1?token=A", ""},                  // the query starts after the first "?"
  };
  for (const auto& c : cases) EXPECT_EQ(query_token(c.target), c.raw) << c.target;
}

// An absent Origin stays absent, and an empty one is kept. A single byte outside tab and visible
// ASCII, whether a control, DEL or a byte above 0x7E, rejects the whole value.
TEST(UsableOrigin, OnlyVisibleAsciiAndTab) {
  EXPECT_EQ(usable_origin(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_origin("https://pos.example"), "https://pos.example");
  EXPECT_EQ(usable_origin("a\tb"), "a\tb");
  EXPECT_EQ(usable_origin(""), "");
  EXPECT_EQ(usable_origin("https://p\xC3\xB3s.example"), std::nullopt);
  EXPECT_EQ(usable_origin(std::string("a\x7F", 2)), std::nullopt);
  EXPECT_EQ(usable_origin(std::string("a\x1F", 2)), std::nullopt);
}

// Any 127.x.x.x address and ::1 are admitted. An IPv4-mapped loopback, the unspecified addresses
// and link-local addresses are all refused.
TEST(PeerFilter, OnlyThisComputer) {
  struct Case {
    const char* address;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", true},     {"127.0.0.2", true},       {"127.255.255.254", true},
      {"128.0.0.1", false},    {"10.0.0.5", false},       {"192.168.1.10", false},
      {"0.0.0.0", false},      {"::1", true},             {"::", false},
      {"::ffff:127.0.0.1", false},  // mapped IPv4 is refused
      {"fe80::1", false},      {"::2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_admitted(boost::asio::ip::make_address(c.address)), c.admitted) << c.address;
  }
}

// The token is percent-decoded and then compared exactly, with case and length both counting. An
// empty code admits only a request with no token at all. An empty allow list accepts any origin or
// none. Once the list has entries, the origin must be present and usable, and it must match an
// entry case-sensitively after trailing slashes are dropped from both. Origin and token must both
// pass.
TEST(HandshakeAllowed, TokenAndOriginDecideTogether) {
  bridge::config::BridgeConfig open;
  open.token = "ABCD2345";
  auto listed = open;
  listed.allowed_origins = {"https://pos.example/", "http://till.local"};
  auto no_code = open;
  no_code.token = "";

  struct Case {
    const char* name;
    // These references point at the local settings above, so the cases must not outlive them.
    const bridge::config::BridgeConfig& settings;
    std::string target;
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {"root path, empty allow list", open, "/?token=ABCD2345", std::nullopt, true},
      {"lower case code", open, "/?token=abcd2345", std::nullopt, false},
      {"no query", open, "/", std::nullopt, false},
      {"escaped letter", open, "/?token=%41BCD2345", std::nullopt, true},
      {"escaped letter, lower hex", open, "/?token=ABC%442345", std::nullopt, true},
      {"longer than the code", open, "/?token=ABCD23456", std::nullopt, false},
      {"much longer", open, "/?token=ABCD2345ABCD2345ABCD2345", std::nullopt, false},
      {"prefix of the code", open, "/?token=ABCD234", std::nullopt, false},
      {"empty token", open, "/?token=", std::nullopt, false},
      {"plus is a blank", open, "/?token=ABCD+2345", std::nullopt, false},
      {"empty code, no token", no_code, "/", std::nullopt, true},
      {"empty code, some token", no_code, "/?token=X", std::nullopt, false},
      {"listed origin", listed, "/?token=ABCD2345", "https://pos.example", true},
      {"listed origin, slashes added", listed, "/?token=ABCD2345", "http://till.local//", true},
      {"origin differs in case", listed, "/?token=ABCD2345", "https://POS.example", false},
      {"no origin with a list", listed, "/?token=ABCD2345", std::nullopt, false},
      {"origin with a byte above 0x7E", listed, "/?token=ABCD2345", "https://pos.example\xC3\xA9", false},
      {"listed origin, wrong code", listed, "/?token=WRONG234", "https://pos.example", false},
  };
  for (const auto& c : cases) {
    // The view points into c.origin, which stays alive for the whole call.
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(handshake_allowed(c.target, origin, c.settings), c.allowed) << c.name;
  }
}

}  // namespace

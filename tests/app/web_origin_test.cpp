// The origin a browser sends for a page at a given address: the expected values are
// what Chromium and Node (the URL standard) give as `new URL(address).origin`.

#include <string>

#include <gtest/gtest.h>

#include "lib/web_origin.hpp"

namespace {

using bridge::app::NoOrigin;

// The origin, or why there is none, as one text a failure can show.
std::string origin_of(const std::string& address) {
  const auto origin = bridge::app::web_origin(address);
  if (origin) return *origin;
  return origin.error() == NoOrigin::user_info ? "(user name refused)" : "(no origin)";
}

TEST(WebOrigin, IsTheOriginBrowsersSend) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://POS.Example.com:443/sale?x=1", "https://pos.example.com"},
      // International names in their ASCII form, whatever form they were typed in.
      {"https://kawiarnia-łódź.pl/kasa", "https://xn--kawiarnia-d-zeb04hqw.pl"},
      {"https://KAWIARNIA-ŁÓDŹ.PL", "https://xn--kawiarnia-d-zeb04hqw.pl"},
      {"https://xn--KAWIARNIA-D-ZEB04HQW.pl", "https://xn--kawiarnia-d-zeb04hqw.pl"},
      {"https://%6B%61wiarnia-%C5%82%C3%B3d%C5%BA.pl", "https://xn--kawiarnia-d-zeb04hqw.pl"},
      {"https://faß.de", "https://xn--fa-hia.de"},  // not the transitional "fass.de"
      {"https://ÖBB.at:8443", "https://xn--bb-eka.at:8443"},
      {"https://pos\u3002example\u3002com", "https://pos.example.com"},  // ideographic full stops
      {"https://pos%2Eexample.com", "https://pos.example.com"},
      // ASCII names browsers open although IDNA's hyphen and length checks refuse them.
      {"http://r1---sn-4g5e.example", "http://r1---sn-4g5e.example"},
      {"http://-a.example", "http://-a.example"},
      {"https://a_b.example", "https://a_b.example"},
      {"https://pos.example.com.:8443", "https://pos.example.com.:8443"},
      // IPv4 in every form browsers read, full-width digits included.
      {"http://127.1", "http://127.0.0.1"},
      {"http://0x7f.1", "http://127.0.0.1"},
      {"http://0177.0.0.1", "http://127.0.0.1"},
      {"http://0x7F.0X0.00.1", "http://127.0.0.1"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://127.0.0.1.", "http://127.0.0.1"},
      {"http://192.168.257", "http://192.168.1.1"},
      {"http://4294967295", "http://255.255.255.255"},
      {"http://0x", "http://0.0.0.0"},
      {"http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11", "http://127.0.0.1"},
      // IPv6: lower case, the first longest run of zeros compressed, no dotted tail.
      {"https://[::ffff:127.0.0.1]", "https://[::ffff:7f00:1]"},
      {"http://[::127.0.0.1]", "http://[::7f00:1]"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]:8080/till", "http://[2001:db8::1:0:0:1]:8080"},
      {"http://[0:0:1:0:0:0:0:0]", "http://[0:0:1::]"},
      {"http://[1:0:1:1:1:1:1:1]", "http://[1:0:1:1:1:1:1:1]"},
      {"http://[::]", "http://[::]"},
      // Ports: the scheme's own is left out, however it is written.
      {"https://pos.example.com:0443", "https://pos.example.com"},
      {"https://pos.example.com:", "https://pos.example.com"},
      {"http://pos.example.com:443", "http://pos.example.com:443"},
      // "@" after the host belongs to the path.
      {"https://pos.example.com/a@b", "https://pos.example.com"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(origin_of(in), out) << in;
}

TEST(WebOrigin, NothingForWhatNoBrowserOpensAndRefusesAUserName) {
  const std::string none = "(no origin)", refused = "(user name refused)";
  const std::pair<std::string, std::string> cases[] = {
      {"pos.example.com", none},
      {"null", none},
      {"ftp://files.example", none},
      {"https://", none},
      {"http://Bad Host", none},
      {"https://pos%20example.com", none},
      {"https://a%b.com", none},
      {"http://%00.example", none},
      {"https://xn--zz.example", none},  // not valid Punycode
      {"https://256.0.0.1", none},
      {"http://4294967296", none},
      {"http://0xffffffffffffffffffff", none},
      {"http://1.2.3.4.5", none},
      {"https://pos.example.1", none},  // a name ending in a number is an address
      {"http://a.0x", none},
      {"http://pos.example.09", none},
      {"https://[::1", none},
      {"https://[::1]x", none},
      {"http://[fe80::1%25eth0]", none},
      {"https://pos.example.com:65536", none},
      {"https://pos.example.com:8o", none},
      {"https://a@b", refused},
      {"https://pos.example.com@other.example/", refused},
      {"HTTPS://till:secret@pos.example.com", refused},
      {"https://@pos.example.com", refused},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(origin_of(in), out) << in;
}

}  // namespace

#pragma once
// The allowed site as browsers name it. A page's Origin header holds only the scheme,
// the host as the URL standard writes it (lower case, international names in their
// ASCII form, IP addresses in one form) and a port other than the scheme's own, so a
// site entered as a full address (path, query, capitals, "127.1") must be brought to
// that to ever match.

#include <expected>
#include <string>
#include <string_view>

namespace bridge::app {

enum class NoOrigin {
  not_web_address,  // not an http or https address whose host browsers can open
  user_info,        // "https://name@host": the part before "@" is easily taken for the site
};

// The origin that browsers send for a page at this http or https address:
// "https://pos.example.com" for "HTTPS://POS.example.com:443/till?x=1",
// "https://xn--kawiarnia-d-zeb04hqw.pl" for "https://kawiarnia-łódź.pl/kasa",
// "http://127.0.0.1" for "http://127.1".
std::expected<std::string, NoOrigin> web_origin(std::string_view address);

}  // namespace bridge::app

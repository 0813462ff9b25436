#pragma once
// The allowed site as browsers name it. A page's Origin header holds only the scheme,
// the host in lower case and a port other than the scheme's own, so a site entered
// as a full address (path, query, user info, capitals) must be cut down to that to
// ever match.

#include <optional>
#include <string>
#include <string_view>

namespace bridge::app {

// The origin that browsers send for a page at this http or https address:
// "https://pos.example.com" for "https://User@POS.example.com:443/till?x=1". IPv6
// hosts keep their brackets. Nothing when the text is not such an address.
std::optional<std::string> web_origin(std::string_view address);

}  // namespace bridge::app

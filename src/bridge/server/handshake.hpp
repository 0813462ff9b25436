#pragma once
// The pairing check of the WebSocket upgrade request, as pure functions of the
// request target, the Origin header and the connection's copy of the settings.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "bridge/config/config.hpp"

namespace bridge::server {

// Only peers on this computer: IPv4 127.0.0.0/8 and IPv6 ::1 exactly (an IPv4
// address mapped into IPv6 is refused).
bool peer_admitted(const boost::asio::ip::address& peer);

// "%XX" (either case) gives the byte, "+" a blank, anything else (also a "%" that is
// not followed by two hexadecimal digits) is kept; the bytes are then read as UTF-8
// with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The raw value of the first `token=` piece of the target's query, or empty.
std::string_view query_token(std::string_view target);

// The Origin value when every byte is visible ASCII or a tab; nothing otherwise.
std::optional<std::string_view> usable_origin(std::optional<std::string_view> header);

// Control bytes and DEL in an Origin field make the HTTP parser refuse the whole
// request, though they only mean that it has no usable origin. In the request head
// (request line to the empty line) they are turned into 0xFF within every Origin
// field, which the parser takes and `usable_origin` refuses just the same.
void mask_origin_controls(std::span<char> head);

// The whole decision: the decoded token equals the pairing code and the origin is allowed.
bool handshake_allowed(std::string_view target, std::optional<std::string_view> origin_header,
                       const config::BridgeConfig& settings);

// Written as is when the check refuses: no header fields at all.
inline constexpr std::string_view refusal = "HTTP/1.1 403 Forbidden\r\n\r\nnot paired";

}  // namespace bridge::server

#pragma once
// Reading job messages, which can be megabytes of JSON.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "bridge/common/json.hpp"

namespace bridge::server {

inline constexpr std::size_t max_depth = 256;

// The same document and the same value as json::parse_marking_repeats gives (one
// value, JSON white space only around it, no byte order mark, valid UTF-8, a key
// written twice in one object marked as repeated at any depth), on a parser that
// reads long strings in bulk: a 2 MiB print job reads in a few milliseconds instead
// of some tens. Nesting is limited to `max_depth` levels.
std::expected<json::Value, std::monostate> parse_message(std::string_view text);

// Where a string value lies in the text: offset and length.
struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct Parsed {
  json::Value value;
  // Set when the top-level member named by `take_out` is a string written without
  // escapes: the value then holds an empty string there, and the text is here.
  std::optional<Span> taken;
};

// parse_message, leaving one large string in the text instead of copying it.
std::expected<Parsed, std::monostate> parse_message_leaving(std::string_view text, std::string_view take_out);

// A job is one small object: more values than this in the members a job is read
// from cannot be one.
inline constexpr std::size_t max_job_values = 100'000;

// The members named in `keep` of a message that must be one JSON object, read
// without building anything else: the whole text is checked as parse_message checks
// it, but a message of millions of small values costs little more than its text.
// A kept member written twice refuses the message; a repeated key inside a kept
// member is marked as parse_message marks it, and one in the other members is
// skipped with them. Refused as well: a text that is not an object (found at its
// first byte), and kept members of more than `max_job_values` values in all, and
// texts of 4 GiB or more. `take_out` as for parse_message_leaving.
std::expected<Parsed, std::monostate> parse_job_members(std::string_view text, std::span<const std::string_view> keep,
                                                        std::string_view take_out = {});

}  // namespace bridge::server

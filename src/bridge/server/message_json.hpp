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

// A job is one small object: more values than this in the members a job is read
// from cannot be one.
inline constexpr std::size_t max_job_values = 100'000;

// The members named in `keep` of a message that must be one JSON object, read
// without building anything else, on a parser that reads long strings in bulk: a
// 2 MiB print job reads in a few milliseconds instead of some tens, and a message of
// millions of small values costs little more than its text.
// The whole text is checked as json::parse_marking_repeats checks it (one value,
// JSON white space only around it, no byte order mark, valid UTF-8), and the kept
// members get the values it gives them, a key written twice inside one of them
// marked as repeated at any depth. A kept member written twice refuses the message;
// a repeat in the other members is skipped with them. Refused as well: a text that
// is not an object (found at its first byte), nesting deeper than `max_depth`
// levels, and kept members of more than `max_job_values` values in all. `take_out`
// names a top-level string left in the text instead of copied (see Parsed).
std::expected<Parsed, std::monostate> parse_job_members(std::string_view text, std::span<const std::string_view> keep,
                                                        std::string_view take_out = {});

}  // namespace bridge::server

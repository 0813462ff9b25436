#pragma once
// JSON helpers shared by every reader and writer of the bridge.
//
// Replies and other generic values use `Value`, whose objects keep their keys in
// ascending byte order at every depth. Records with declared members (the settings
// file, the window's status reply) are built as `Ordered`, which keeps insertion order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses exactly one JSON document from UTF-8 text.
// Refused: a byte order mark or anything else before the value, anything but JSON
// white space after it, invalid UTF-8 and comments. The error text is the parser's
// own. A key written twice in one object does not refuse the text: its member keeps
// no value and holds the mark of a repeated key instead (`is_repeated`), at any
// depth. A record reader refuses the mark where it reads that key, and skips it with
// the member where it does not: a repeat counts only where someone would have to
// guess which value was meant, and a key no one reads is skipped whatever it holds.
std::expected<Value, std::string> parse_marking_repeats(std::string_view text);

// The member value that stands for a key written twice. JSON text never gives a
// binary value, so the mark cannot be sent as a value of its own.
Value repeated_mark();
bool is_repeated(const Value& value);

// Whether the arrays and objects of a JSON text nest more than `levels` deep (the
// outermost one is the first level). Exact for valid JSON, a quick look for any
// text: nothing is built, so megabytes of brackets cost no memory and no stack.
bool nested_deeper(std::string_view text, std::size_t levels);

// Compact form: no white space between tokens. Never throws; strings are always
// valid UTF-8 here because they came out of the parser or from our own code,
// and anything else is replaced with U+FFFD rather than aborting a reply.
std::string dump_compact(const Value& value);
std::string dump_compact(const Ordered& value);

// Pretty form: two blanks per level, no line feed after the last brace.
std::string dump_pretty(const Ordered& value);

// Strict number readers: only integer literals (no fraction, no exponent) inside the
// range are accepted; a quoted number, null, 12.0 or 1e3 gives nothing.
std::optional<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max);
std::optional<std::int64_t> as_signed(const Value& v);

}  // namespace bridge::json

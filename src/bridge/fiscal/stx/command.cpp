/*
 * Builds Elzab command payloads by appending GS, tag and value to a name. Replies are read by
 * splitting the payload on GS into a leading code and tagged fields. Subfields inside a value use
 * RS the same way, through split and tagged.
 */
#include "bridge/fiscal/stx/command.hpp"

#include <algorithm>

#include "bridge/common/utf8.hpp"

namespace bridge::fiscal::stx {

namespace {

using View = std::span<const std::uint8_t>;

std::span<const std::uint8_t> view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The parts between separators, empty parts included.
std::vector<View> split(View bytes, std::uint8_t separator) {
  std::vector<View> parts;
  auto from = bytes.begin();
  for (;;) {
    const auto at = std::find(from, bytes.end(), separator);
    parts.emplace_back(from, at);
    if (at == bytes.end()) return parts;
    from = at + 1;
  }
}

// The part must be non-empty because its first byte is the tag; both callers skip empty parts
// first.
Field tagged(View part) { return Field{part.front(), Bytes(part.begin() + 1, part.end())}; }

}  // namespace

Command Command::new_(std::string_view name) {
  Command c;
  c.bytes_.assign(name.begin(), name.end());
  return c;
}

Command& Command::field(std::uint8_t tag, View value) & {
  bytes_.push_back(GS);
  bytes_.push_back(tag);
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

// The rvalue overloads let a temporary be chained, as in
// Command::new_(name).field(...).field(...), and return the result by value.
Command Command::field(std::uint8_t tag, View value) && { return std::move(field(tag, value)); }

Command& Command::field(std::uint8_t tag, std::string_view value) & { return field(tag, view(value)); }

Command Command::field(std::uint8_t tag, std::string_view value) && {
  return std::move(field(tag, view(value)));
}

Bytes join(std::uint8_t separator, const std::vector<Field>& pairs) {
  Bytes out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The separator goes only between pairs, so tags a and b with values "1" and "2" give a1, SEP,
    // b2.
    if (i > 0) out.push_back(separator);
    out.push_back(pairs[i].tag);
    out.insert(out.end(), pairs[i].value.begin(), pairs[i].value.end());
  }
  return out;
}

std::vector<Field> subfields(View value) {
  std::vector<Field> out;
  for (View part : split(value, RS)) {
    if (!part.empty()) out.push_back(tagged(part));
  }
  return out;
}

Reply Reply::parse(View payload) {
  const auto gs = std::ranges::find(payload, GS);
  const View head(payload.begin(), gs);
  std::string code(utf8::trim(utf8::lossy(head)));

  Reply reply;
  const bool has_rest = gs != payload.end();
  const View rest = has_rest ? View(gs + 1, payload.end()) : View();
  // An empty or "0" code is success: "0" GS "A12" GS "B3" gives fields A = "12" and B = "3". Any
  // other code makes an error reply with no fields.
  if (code.empty() || code == "0") {
    if (has_rest) {
      for (View part : split(rest, GS)) {
        if (!part.empty()) reply.fields.push_back(tagged(part));
      }
    }
    return reply;
  }
  reply.code = std::move(code);
  if (has_rest) {
    const auto end = std::ranges::find(rest, GS);
    // The message is only the part up to the next GS; later parts are dropped.
    reply.message = utf8::lossy(View(rest.begin(), end));
  }
  return reply;
}

const Field* Reply::field(std::uint8_t tag) const {
  const auto it = std::ranges::find(fields, tag, &Field::tag);
  return it == fields.end() ? nullptr : &*it;
}

}  // namespace bridge::fiscal::stx

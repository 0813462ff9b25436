#pragma once
// Payloads of the Elzab protocol: commands built from tagged fields, subfield lists,
// and parsed replies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/stx/frame.hpp"

namespace bridge::fiscal::stx {

// A tag byte and its value bytes: a field of a reply, or a subfield.
struct Field {
  std::uint8_t tag = 0;
  Bytes value;
  bool operator==(const Field&) const = default;
};

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The three-letter name (case matters: "ySR" is not "YSR"), then GS, tag, value for
// each field. Values are not checked here: texts come through CodePage::encode, which
// leaves no control bytes, and encode_frame refuses STX and ETX.
class Command {
 public:
  static Command new_(std::string_view name);

  Command& field(std::uint8_t tag, std::span<const std::uint8_t> value) &;
  Command field(std::uint8_t tag, std::span<const std::uint8_t> value) &&;
  Command& field(std::uint8_t tag, std::string_view value) &;
  Command field(std::uint8_t tag, std::string_view value) &&;

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// tag value SEP tag value ...; no pairs give an empty value.
Bytes join(std::uint8_t separator, const std::vector<Field>& pairs);

// The subfields of a field value: split on RS, empty parts skipped.
std::vector<Field> subfields(std::span<const std::uint8_t> value);

struct Reply {
  std::optional<std::string> code;     // none on success
  std::optional<std::string> message;  // only with a code, when the payload has a second part
  std::vector<Field> fields;           // only on success, in payload order

  // Never fails: anything is either a success with fields or an error code.
  static Reply parse(std::span<const std::uint8_t> payload);

  bool ok() const { return !code.has_value(); }
  // The first field with this tag.
  const Field* field(std::uint8_t tag) const;
};

}  // namespace bridge::fiscal::stx

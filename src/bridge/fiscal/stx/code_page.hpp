#pragma once
// The fiscal printers' character sets. Only ASCII and the 18 Polish letters are
// carried; nothing reaches a printer as UTF-8.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::fiscal::stx {

class CodePage {
 public:
  enum Id : std::uint8_t { Cp1250, Cp852, Mazovia };

  constexpr CodePage(Id id) : id_(id) {}  // NOLINT: a code page is its id
  constexpr Id id() const { return id_; }
  constexpr bool operator==(const CodePage&) const = default;

  // "CP1250", "CP852", "MAZOVIA": ASCII case ignored, white space around allowed.
  static std::optional<CodePage> from_name(std::string_view name);

  // One byte per character of the UTF-8 text: ASCII kept, control characters as
  // blanks, Polish letters mapped, anything else "?".
  std::vector<std::uint8_t> encode(std::string_view text) const;

  // One character per byte, as UTF-8: ASCII kept (control bytes too), Polish letters
  // mapped, any other byte "?".
  std::string decode(std::span<const std::uint8_t> bytes) const;

 private:
  Id id_;
};

}  // namespace bridge::fiscal::stx

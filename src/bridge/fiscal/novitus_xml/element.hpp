#pragma once
// One XML element of a Novitus packet, built as a chain and written in the one form
// the printers accept: no declaration, no white space between elements.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::fiscal::novitus_xml {

struct El {
  std::string name{};
  std::vector<std::pair<std::string, std::string>> attrs{};  // in order; lookups take the first
  std::vector<El> children{};
  std::string text{};
  bool self_closing = false;  // written as <name/> while nothing is inside

  // Separate start and end tags even when empty.
  static El make(std::string name);
  // The self-closing form while it stays empty.
  static El make_short(std::string name);

  El attr(std::string attr_name, std::string value) &&;
  El child(El element) &&;
  El with_text(std::string content) &&;

  // The first attribute of that exact name, untrimmed.
  std::optional<std::string_view> get(std::string_view attr_name) const;
  // The first attribute of that name, trimmed, equals `expected` ignoring ASCII case.
  bool is(std::string_view attr_name, std::string_view expected) const;

  std::string render() const;

  bool operator==(const El&) const = default;
};

// Control characters and blanks: runs become one blank, none at the start or the end.
std::string clean(std::string_view text);
// `clean`, then <, > and & as entities and the double quote as two apostrophes.
std::string escape(std::string_view text);
// The five named entities and numeric references to Unicode scalar values; anything
// else is copied as written.
std::string decode_entities(std::string_view text);

}  // namespace bridge::fiscal::novitus_xml

#include "bridge/common/json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace bridge::json {

namespace {

// Builds the DOM like nlohmann's own SAX DOM parser, and in addition remembers the
// keys of every open object so that a repeated key refuses the document.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;

 public:
  explicit StrictSax(Value& root) : Base(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    (void)pos;
    (void)token;
    return false;
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }
  const std::string& error() const { return error_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
  // nlohmann skips a byte order mark silently; a settings file that starts with one
  // is not plain JSON and is refused like any other text before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte order mark before the value"));
  // nlohmann takes a NUL byte for the end of the input and would not look at what
  // follows it; JSON text never holds one (not even inside a string, unescaped).
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in the text"));
  Value root;
  StrictSax sax(root);
  const bool ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  if (sax.duplicate()) return std::unexpected("duplicate field `" + *sax.duplicate() + "`");
  if (!ok || sax.is_errored()) {
    return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return root;
}

bool nested_deeper(std::string_view text, std::size_t levels) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > levels) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string dump_compact(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_compact(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_pretty(const Ordered& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::optional<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max) {
  if (!v.is_number_integer()) return std::nullopt;  // floats, strings, null, ...
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

std::optional<std::int64_t> as_signed(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace bridge::json

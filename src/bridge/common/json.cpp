#include "bridge/common/json.hpp"

#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace bridge::json {

namespace {

// Builds the DOM like nlohmann's own SAX DOM parser, and in addition remembers the
// keys of every open object, so that a repeated key gets the mark in place of its
// values.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;

 public:
  explicit StrictSax(Value& root) : Base(root, /*allow_exceptions=*/false) {}

  bool null() { return skipped_scalar() || Base::null(); }
  bool boolean(bool b) { return skipped_scalar() || Base::boolean(b); }
  bool number_integer(number_integer_t n) { return skipped_scalar() || Base::number_integer(n); }
  bool number_unsigned(number_unsigned_t n) { return skipped_scalar() || Base::number_unsigned(n); }
  bool number_float(number_float_t n, const string_t& s) { return skipped_scalar() || Base::number_float(n, s); }
  bool string(string_t& s) { return skipped_scalar() || Base::string(s); }

  bool start_object(std::size_t n) {
    if (skipped_open()) return true;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    if (skipped_close()) return true;
    keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return skipped_open() || Base::start_array(n); }
  bool end_array() { return skipped_close() || Base::end_array(); }

  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    if (keys_.back().insert(k).second) return Base::key(k);
    // The mark replaces the value already built; this one is read but not kept.
    binary_t mark;
    if (!Base::key(k) || !Base::binary(mark)) return false;
    skip_next_ = true;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    (void)pos;
    (void)token;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The value after a repeated key, and everything inside it, is passed over.
  bool skipped_scalar() {
    if (skip_depth_ > 0) return true;
    return std::exchange(skip_next_, false);
  }
  bool skipped_open() {
    if (skip_depth_ == 0 && !std::exchange(skip_next_, false)) return false;
    ++skip_depth_;
    return true;
  }
  bool skipped_close() {
    if (skip_depth_ == 0) return false;
    --skip_depth_;
    return true;
  }

  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

std::expected<Value, std::string> parse(std::string_view text) {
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
  if (!ok || sax.is_errored()) {
    return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return root;
}

}  // namespace

std::expected<Value, std::string> parse_marking_repeats(std::string_view text) { return parse(text); }

Value repeated_mark() { return Value::binary({}); }

bool is_repeated(const Value& value) { return value.is_binary(); }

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

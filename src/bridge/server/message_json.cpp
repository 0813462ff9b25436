#include "bridge/server/message_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace bridge::server {

namespace {

using boost::system::error_code;
using boost::json::string_view;

// Builds the value the way nlohmann's own parser does: non-negative integer
// literals are unsigned, negative ones signed, everything else a double read with
// strtod from the literal text.
class Builder {
 public:
  Builder(std::string_view input, std::string_view take_out) : input_(input), take_out_(take_out) {}

  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  json::Value root;
  std::optional<Span> taken;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    open_.push_back(place(json::Value::object()));
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) {
    open_.push_back(place(json::Value::array()));
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    open_.pop_back();
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    text_.append(s.data(), s.size());
    if (open_.back()->contains(text_)) {
      // A repeated key is ambiguous: no reader should guess which one was meant.
      ec = boost::json::error::syntax;
      return false;
    }
    key_ = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t n, error_code&) {
    if (taking(s, n)) {
      taken = Span{static_cast<std::size_t>(s.data() - input_.data()), s.size()};
      place(json::Value(std::string()));
      return true;
    }
    text_.append(s.data(), s.size());
    place(json::Value(std::move(text_)));
    text_.clear();
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    number_.append(s.data(), s.size());
    if (number_.starts_with('-')) {
      place(json::Value(i));
    } else {
      place(json::Value(static_cast<std::uint64_t>(i)));
    }
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view s, error_code&) {
    number_.clear();
    (void)s;
    place(json::Value(u));
    return true;
  }
  bool on_double(double, string_view s, error_code& ec) {
    number_.append(s.data(), s.size());
    const double d = std::strtod(number_.c_str(), nullptr);
    number_.clear();
    if (!std::isfinite(d)) {
      // A literal beyond the range of a double has no value to give: refused, as
      // the strict reader refuses it.
      ec = boost::json::error::syntax;
      return false;
    }
    place(json::Value(d));
    return true;
  }

  bool on_bool(bool b, error_code&) {
    place(json::Value(b));
    return true;
  }
  bool on_null(error_code&) {
    place(json::Value(nullptr));
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

 private:
  // The string to leave in the text: the member named `take_out_` of the top-level
  // object, delivered whole and straight from the input (so without escapes).
  bool taking(string_view s, std::size_t n) const {
    return !take_out_.empty() && open_.size() == 1 && open_.back()->is_object() && key_ == take_out_ &&
           text_.empty() && n == s.size() && s.data() >= input_.data() &&
           s.data() + s.size() <= input_.data() + input_.size();
  }

  // Puts a finished or newly opened value into the open container (or makes it the
  // document) and gives where it now lives. An open container gets no sibling
  // until it is closed, so the pointers on `open_` stay valid.
  json::Value* place(json::Value v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    json::Value& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    auto [it, inserted] = top.get_ref<json::Value::object_t&>().emplace(std::move(key_), std::move(v));
    key_.clear();
    return &it->second;
  }

  std::string_view input_;
  std::string_view take_out_;
  std::vector<json::Value*> open_;
  std::string key_;
  std::string text_;
  std::string number_;
};

}  // namespace

std::expected<Parsed, std::monostate> parse_message_leaving(std::string_view text, std::string_view take_out) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<Builder> parser(options, text, take_out);
  error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::exponent_overflow) {
    // An exponent beyond 32 bits, which this parser gives up on; the strict reader
    // still reads such a literal (as zero, or refuses it as beyond a double). Rare
    // enough to read the message once more the slow way.
    if (json::nested_deeper(text, max_depth)) return std::unexpected(std::monostate{});
    auto strict = json::parse_strict(text);
    if (!strict) return std::unexpected(std::monostate{});
    return Parsed{std::move(*strict), std::nullopt};
  }
  if (ec || used != text.size() || !parser.done()) return std::unexpected(std::monostate{});
  return Parsed{std::move(parser.handler().root), parser.handler().taken};
}

std::expected<json::Value, std::monostate> parse_message(std::string_view text) {
  auto parsed = parse_message_leaving(text, {});
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->value);
}

}  // namespace bridge::server

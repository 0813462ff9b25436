#include "bridge/server/message_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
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
//
// The document must be an object and only the members named in `keep` are built, a
// kept one written twice refusing the message; everything else is checked just as
// strictly as JSON but leaves nothing behind (a repeat in it is skipped with it), so
// a message of millions of small values costs little more than its text.
//
// A key written twice in one object inside a kept member keeps no value: the member
// gets the mark of a repeated key, as json::parse_marking_repeats gives it, and the
// later values are checked but not built.
//
// The parser gives up on a number whose exponent is beyond 32 bits. What was built
// so far stays here: the reading goes on with a fresh parser that is first led back
// to the same place (`reopening`, read while `replaying`), so such a number costs no
// more than any other.
class Builder {
 public:
  Builder(std::string_view input, std::string_view take_out, std::span<const std::string_view> keep)
      : input_(input), take_out_(take_out), keep_(keep) {}

  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  json::Value root;
  std::optional<Span> taken;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return replaying || open(json::Value::object(), ec); }
  bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_array_begin(error_code& ec) {
    if (replaying) return true;
    if (depth_ == 0) return refuse(ec);  // a job is an object
    return open(json::Value::array(), ec);
  }
  bool on_array_end(std::size_t, error_code& ec) { return close(ec); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (replaying) return true;
    // The whole key: straight from the input when it came in one piece.
    std::string_view key(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      key = text_;
    }
    const bool built = keep_value(frames_[depth_ - 1], key, ec);
    if (built) key_.assign(key);
    text_.clear();
    return !ec;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (building()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t n, error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (!building()) return true;
    if (taking(s, n)) {
      taken = Span{static_cast<std::size_t>(s.data() - input_.data()), s.size()};
      return place(json::Value(std::string()), ec) != nullptr;
    }
    text_.append(s.data(), s.size());
    const bool placed = place(json::Value(std::move(text_)), ec) != nullptr;
    text_.clear();
    return placed;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code& ec) {
    number_.append(s.data(), s.size());
    const bool negative = number_.starts_with('-');
    number_.clear();
    if (negative) return scalar(json::Value(i), ec);
    return scalar(json::Value(static_cast<std::uint64_t>(i)), ec);
  }
  bool on_uint64(std::uint64_t u, string_view, error_code& ec) {
    number_.clear();
    return scalar(json::Value(u), ec);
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
    return scalar(json::Value(d), ec);
  }

  bool on_bool(bool b, error_code& ec) { return scalar(json::Value(b), ec); }
  bool on_null(error_code& ec) { return scalar(json::Value(nullptr), ec); }
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

  // Set while the parser reads `reopening()`: nothing of it is built.
  bool replaying = false;

  std::size_t depth() const { return depth_; }

  // JSON text that leaves a parser where the open containers leave the reading: each
  // open again, waiting for its next value.
  std::string reopening() const {
    std::string text;
    for (std::size_t i = 0; i < depth_; ++i) text += frames_[i].object ? R"({"":)" : "[";
    return text;
  }

  // Forgets what was read of a number that the parser gave up on.
  void drop_number() { number_.clear(); }

 private:
  struct Frame {
    json::Value* built = nullptr;  // null: checked only
    bool skip = false;             // the value of the key just read is not built
    bool object = false;           // else an array
  };

  // Whether the value of `key`, just read in the object `frame`, is built.
  bool keep_value(Frame& frame, std::string_view key, error_code& ec) {
    frame.skip = true;
    if (!frame.built) return false;
    const bool top = depth_ == 1;
    if (top && std::find(keep_.begin(), keep_.end(), key) == keep_.end()) return false;
    const auto it = frame.built->find(key);
    if (it == frame.built->end()) {
      frame.skip = false;
      return true;
    }
    // A member of the job itself written twice: nothing of the message can be
    // trusted to mean what the page meant.
    if (top) return refuse(ec);
    *it = json::repeated_mark();
    return false;
  }

  bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  // Whether the value that starts now is built.
  bool building() const {
    if (depth_ == 0) return true;
    const Frame& top = frames_[depth_ - 1];
    return top.built && !top.skip;
  }

  bool open(json::Value container, error_code& ec) {
    const bool object = container.is_object();
    json::Value* built = nullptr;
    if (building()) {
      built = place(std::move(container), ec);
      if (!built) return false;
    }
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++] = Frame{built, false, object};
    return true;
  }

  bool close(error_code&) {
    --depth_;
    return true;
  }

  bool scalar(json::Value v, error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (!building()) return true;
    return place(std::move(v), ec) != nullptr;
  }

  // The string to leave in the text: the member named `take_out_` of the top-level
  // object, delivered whole and straight from the input (so without escapes).
  bool taking(string_view s, std::size_t n) const {
    return !take_out_.empty() && depth_ == 1 && frames_[0].built && frames_[0].built->is_object() &&
           key_ == take_out_ && text_.empty() && n == s.size() && s.data() >= input_.data() &&
           s.data() + s.size() <= input_.data() + input_.size();
  }

  // Puts a finished or newly opened value into the open container (or makes it the
  // document) and gives where it now lives. An open container gets no sibling
  // until it is closed, so the pointers on `frames_` stay valid.
  json::Value* place(json::Value v, error_code& ec) {
    if (++values_ > max_job_values) {
      refuse(ec);
      return nullptr;
    }
    if (depth_ == 0) {
      root = std::move(v);
      return &root;
    }
    json::Value& top = *frames_[depth_ - 1].built;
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
  std::span<const std::string_view> keep_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::string key_;
  std::string text_;
  std::string number_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number literal around `at`, where the parser gave up on its exponent: from
// the first byte of the literal to the end of its exponent.
std::string_view literal_around(std::string_view text, std::size_t at) {
  std::size_t begin = at;
  while (begin > 0 && (is_digit(text[begin - 1]) || std::string_view(".eE+-").contains(text[begin - 1]))) --begin;
  std::size_t end = at;
  while (end < text.size() && is_digit(text[end])) ++end;
  return text.substr(begin, end - begin);
}

// A literal with the same value, as strtod reads it, for a number whose exponent is
// so far beyond its digits that the value is a signed zero or beyond a double; the
// latter has no value to give and refuses the message as the strict reader does.
std::optional<std::string_view> same_value(std::string_view literal) {
  const std::size_t e = literal.find_first_of("eE");
  if (e == std::string_view::npos) return std::nullopt;
  const std::string_view mantissa = literal.substr(0, e);
  std::string_view exponent = literal.substr(e + 1);
  const bool shrinks = exponent.starts_with('-');
  if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
  // The exponent's value, counted only as far as it takes to outweigh every digit.
  const std::uint64_t far = literal.size() + 400;
  std::uint64_t magnitude = 0;
  for (const char c : exponent) {
    if (!is_digit(c)) return std::nullopt;
    magnitude = std::min<std::uint64_t>(far + 1, magnitude * 10 + static_cast<unsigned>(c - '0'));
  }
  if (magnitude <= far) return std::nullopt;
  const bool zero = mantissa.find_first_of("123456789") == std::string_view::npos;
  if (!zero && !shrinks) return std::nullopt;
  return mantissa.starts_with('-') ? "-0e0" : "0e0";
}

}  // namespace

namespace {

std::expected<Parsed, std::monostate> parse(std::string_view text, std::string_view take_out,
                                            std::span<const std::string_view> keep) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<Builder> parser(options, text, take_out, keep);
  Builder& builder = parser.handler();
  error_code ec;
  std::size_t at = 0;  // how far the text has been read
  for (;;) {
    const auto used = parser.write_some(false, text.data() + at, text.size() - at, ec);
    at += used;
    if (ec != boost::json::error::exponent_overflow) break;
    // The parser stopped inside the literal, at or just after its exponent. Its
    // value goes in as an equal short literal; the text goes on after it.
    const auto literal = literal_around(text, at);
    const auto value = same_value(literal);
    if (!value || builder.depth() == 0) return std::unexpected(std::monostate{});
    const std::string reopening = builder.reopening();
    parser.reset();
    builder.drop_number();
    builder.replaying = true;
    parser.write_some(true, reopening.data(), reopening.size(), ec);
    builder.replaying = false;
    if (!ec) parser.write_some(true, value->data(), value->size(), ec);
    if (ec) return std::unexpected(std::monostate{});
    at = static_cast<std::size_t>(literal.data() - text.data()) + literal.size();
  }
  if (ec || at != text.size() || !parser.done()) return std::unexpected(std::monostate{});
  return Parsed{std::move(parser.handler().root), parser.handler().taken};
}

}  // namespace

std::expected<Parsed, std::monostate> parse_job_members(std::string_view text, std::span<const std::string_view> keep,
                                                        std::string_view take_out) {
  return parse(text, take_out, keep);
}

}  // namespace bridge::server

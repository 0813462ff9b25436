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

  bool on_object_begin(error_code& ec) { return open(json::Value::object(), ec); }
  bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) return refuse(ec);  // a job is an object
    return open(json::Value::array(), ec);
  }
  bool on_array_end(std::size_t, error_code& ec) { return close(ec); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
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

 private:
  struct Frame {
    json::Value* built = nullptr;  // null: checked only
    bool skip = false;             // the value of the key just read is not built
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
    json::Value* built = nullptr;
    if (building()) {
      built = place(std::move(container), ec);
      if (!built) return false;
    }
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++] = Frame{built, false};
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

// The same limits on a document that the strict reader read in full.
std::size_t values_in(const json::Value& v) {
  std::size_t n = 1;
  if (v.is_structured()) {
    for (const auto& child : v) n += values_in(child);
  }
  return n;
}

}  // namespace

namespace {

std::expected<Parsed, std::monostate> parse(std::string_view text, std::string_view take_out,
                                            std::span<const std::string_view> keep) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<Builder> parser(options, text, take_out, keep);
  error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::exponent_overflow) {
    // An exponent beyond 32 bits, which this parser gives up on; the strict reader
    // still reads such a literal (as zero, or refuses it as beyond a double). Rare
    // enough to read the message once more the slow way.
    if (json::nested_deeper(text, max_depth)) return std::unexpected(std::monostate{});
    auto strict = json::parse_marking_repeats(text);
    if (!strict || !strict->is_object()) return std::unexpected(std::monostate{});
    for (auto it = strict->begin(); it != strict->end();) {
      const bool kept = std::find(keep.begin(), keep.end(), it.key()) != keep.end();
      if (kept && json::is_repeated(*it)) return std::unexpected(std::monostate{});
      it = kept ? std::next(it) : strict->erase(it);
    }
    if (values_in(*strict) > max_job_values) return std::unexpected(std::monostate{});
    return Parsed{std::move(*strict), std::nullopt};
  }
  if (ec || used != text.size() || !parser.done()) return std::unexpected(std::monostate{});
  return Parsed{std::move(parser.handler().root), parser.handler().taken};
}

}  // namespace

std::expected<Parsed, std::monostate> parse_job_members(std::string_view text, std::span<const std::string_view> keep,
                                                        std::string_view take_out) {
  return parse(text, take_out, keep);
}

}  // namespace bridge::server

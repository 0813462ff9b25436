#include "bridge/server/message_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace bridge::server {

namespace {

using boost::system::error_code;
using boost::json::string_view;

// Whether `s` lies inside `outer`.
bool lies_in(std::string_view outer, string_view s) {
  const std::less_equal<const char*> not_after;
  return not_after(outer.data(), s.data()) && not_after(s.data() + s.size(), outer.data() + outer.size());
}

// Runs of the message copied one after another into a buffer that the parser reads
// as one piece, with short literals in between, and where each run came from: a
// string that the parser reads out of the buffer keeps its place in the message.
class Copies {
 public:
  std::string_view text() const { return text_; }

  void copy(std::string_view run, std::size_t offset) {
    if (run.empty()) return;
    runs_.push_back({text_.size(), offset});
    text_.append(run);
  }
  // A short literal in place of a far one: nothing the builder looks up.
  void add(std::string_view literal) { text_.append(literal); }
  void clear() {
    text_.clear();
    runs_.clear();
  }

  // The offset in the message of `s`, which the parser read out of the buffer.
  std::optional<std::size_t> offset_of(string_view s) const {
    if (!lies_in(text_, s)) return std::nullopt;
    const auto at = static_cast<std::size_t>(s.data() - text_.data());
    auto run = std::upper_bound(runs_.begin(), runs_.end(), at, [](std::size_t at, const Run& r) { return at < r.copied; });
    if (run == runs_.begin()) return std::nullopt;
    --run;
    return run->offset + (at - run->copied);
  }

 private:
  struct Run {
    std::size_t copied;  // where it starts in the buffer
    std::size_t offset;  // and in the message
  };
  std::string text_;
  std::vector<Run> runs_;
};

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
// to the same place (`reopening`, read while `replaying`) and then reads the rest of
// the message with such numbers written short, partly out of `Copies`.
class Builder {
 public:
  Builder(std::string_view input, std::string_view take_out, std::span<const std::string_view> keep,
          const Copies& copies)
      : input_(input), take_out_(take_out), keep_(keep), copies_(copies) {}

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
    if (const auto offset = taking(s, n)) {
      taken = Span{*offset, s.size()};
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

  // Where in the input the string to leave there lies: the member named `take_out_`
  // of the top-level object, delivered whole and straight from the input or from a
  // copy of it (so without escapes).
  std::optional<std::size_t> taking(string_view s, std::size_t n) const {
    if (take_out_.empty() || depth_ != 1 || !frames_[0].built || !frames_[0].built->is_object() ||
        key_ != take_out_ || !text_.empty() || n != s.size()) {
      return std::nullopt;
    }
    if (lies_in(input_, s)) return static_cast<std::size_t>(s.data() - input_.data());
    return copies_.offset_of(s);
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
  const Copies& copies_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::string key_;
  std::string text_;
  std::string number_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes that end a run of those a number or a word (true, false, null) is written
// with: JSON white space, the structural characters and the quote.
constexpr auto run_ends = [] {
  std::array<bool, 256> ends{};
  for (const unsigned char c : std::string_view(" \t\n\r,:[]{}\"")) ends[c] = true;
  return ends;
}();

bool ends_run(char c) { return run_ends[static_cast<unsigned char>(c)]; }

// The first byte of the number literal that holds the byte at `at`.
std::size_t literal_start(std::string_view text, std::size_t at) {
  while (at > 0 && !ends_run(text[at - 1])) --at;
  return at;
}

// How a number literal reads: as written, or, when its exponent is so far beyond its
// digits that the parser gives up on it, as strtod reads it: a signed zero, or beyond
// a double.
enum class Reading { as_written, zero, negative_zero, beyond_a_double };

// The reading of `run` when it is exactly one JSON number literal,
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, with such an exponent; anything
// else reads as written.
Reading reading_of(std::string_view run) {
  std::size_t i = 0;
  const auto next_is = [&](char c, char or_c) { return i < run.size() && (run[i] == c || run[i] == or_c); };
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < run.size() && is_digit(run[i])) ++i;
    return i > from;
  };
  if (next_is('-', '-')) ++i;
  if (next_is('0', '0')) {
    ++i;
  } else if (!digits()) {
    return Reading::as_written;
  }
  if (next_is('.', '.')) {
    ++i;
    if (!digits()) return Reading::as_written;
  }
  if (!next_is('e', 'E')) return Reading::as_written;
  const bool zero = std::all_of(run.begin(), run.begin() + i, [](char c) { return c == '0' || !is_digit(c); });
  ++i;
  const bool shrinks = next_is('-', '-');
  if (next_is('+', '-')) ++i;
  const std::size_t exponent = i;
  if (!digits() || i != run.size()) return Reading::as_written;
  // The exponent's value, counted only as far as it takes to outweigh every digit.
  const std::uint64_t far = run.size() + 400;
  std::uint64_t magnitude = 0;
  for (std::size_t j = exponent; j < run.size() && magnitude <= far; ++j) {
    magnitude = magnitude * 10 + static_cast<unsigned>(run[j] - '0');
  }
  if (magnitude <= far) return Reading::as_written;
  if (!zero && !shrinks) return Reading::beyond_a_double;
  return run.starts_with('-') ? Reading::negative_zero : Reading::zero;
}

// A literal of the same value, which the parser holds.
std::string_view short_equal(Reading reading) { return reading == Reading::negative_zero ? "-0e0" : "0e0"; }

struct FarLiteral {
  std::size_t begin = 0;  // both the text's size when there is none
  std::size_t end = 0;
  Reading reading = Reading::as_written;
};

// The next literal from `at` on that does not read as written, where `at` is outside
// any string and at the start of a run. Strings are followed as JSON writes them (a
// backslash escapes the byte after it), so nothing inside one is taken for a literal,
// and only a whole run is: put in its place, a literal of the same value leaves the
// parser the same choices, so a text that was not JSON does not become JSON.
FarLiteral next_far_literal(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (text[at] == '"') {
      // To the first quote after an even number of backslashes.
      for (;;) {
        const std::size_t quote = text.find('"', at + 1);
        if (quote == std::string_view::npos) return {text.size(), text.size()};
        std::size_t backslashes = 0;
        while (text[quote - 1 - backslashes] == '\\') ++backslashes;
        at = quote;
        if (backslashes % 2 == 0) break;
      }
      ++at;
    } else if (ends_run(text[at])) {
      ++at;
    } else {
      std::size_t end = at;
      while (end < text.size() && !ends_run(text[end])) ++end;
      const Reading reading = reading_of(text.substr(at, end - at));
      if (reading != Reading::as_written) return {at, end, reading};
      at = end;
    }
  }
  return {text.size(), text.size()};
}

using Parser = boost::json::basic_parser<Builder>;

// Every piece the parser reads costs it a walk down and back up all open levels, as
// it suspends and resumes: a far literal every few bytes, 250 levels deep, would cost
// seconds as pieces of their own. So the runs between them are copied with the short
// literals into pieces of about this size,
constexpr std::size_t copied_piece = 64 << 10;
// and only a run at least this long is read in place.
constexpr std::size_t long_run = 4 << 10;

// Reads the text from `at`, the first byte of a literal that the parser gave up on,
// to its end, with every far literal written short.
bool read_on(Parser& parser, Copies& copies, std::string_view text, std::size_t at) {
  error_code ec;
  const auto read = [&](std::string_view piece, bool more) {
    return parser.write_some(more, piece.data(), piece.size(), ec) == piece.size() && !ec;
  };
  const auto read_copies = [&](bool more) {
    const bool read_all = (more && copies.text().empty()) || read(copies.text(), more);
    copies.clear();
    return read_all;
  };
  for (;;) {
    const FarLiteral far = next_far_literal(text, at);
    // No value to give: refused, as the strict reader refuses it.
    if (far.reading == Reading::beyond_a_double) return false;
    const std::string_view run = text.substr(at, far.begin - at);
    const bool last = far.begin == text.size();
    if (run.size() >= long_run) {
      if (!read_copies(true) || !read(run, !last)) return false;
      if (last) return true;
    } else {
      if (copies.text().size() + run.size() > copied_piece && !read_copies(true)) return false;
      copies.copy(run, at);
      if (last) return read_copies(false);
    }
    copies.add(short_equal(far.reading));
    at = far.end;
  }
}

std::expected<Parsed, std::monostate> parse(std::string_view text, std::string_view take_out,
                                            std::span<const std::string_view> keep) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  Copies copies;
  Parser parser(options, text, take_out, keep, copies);
  Builder& builder = parser.handler();
  error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::exponent_overflow) {
    // The parser stopped inside the literal and goes no further. A fresh one, led
    // back to the open containers, reads on from the literal.
    if (builder.depth() == 0) return std::unexpected(std::monostate{});
    const std::string reopening = builder.reopening();
    parser.reset();
    builder.drop_number();
    builder.replaying = true;
    parser.write_some(true, reopening.data(), reopening.size(), ec);
    builder.replaying = false;
    if (ec || !read_on(parser, copies, text, literal_start(text, used))) return std::unexpected(std::monostate{});
  } else if (ec || used != text.size()) {
    return std::unexpected(std::monostate{});
  }
  if (!parser.done()) return std::unexpected(std::monostate{});
  return Parsed{std::move(builder.root), builder.taken};
}

}  // namespace

std::expected<Parsed, std::monostate> parse_job_members(std::string_view text, std::span<const std::string_view> keep,
                                                        std::string_view take_out) {
  return parse(text, take_out, keep);
}

}  // namespace bridge::server

#pragma once
// Reading a record with declared members out of a parsed JSON object.
//
// Every reader of outside JSON (the settings file, the window's arguments, job
// messages) follows the same rules:
//   - keys may come in any order; a key the record does not define is skipped;
//   - a required key that is missing refuses the record: "missing field `printers`";
//   - types are strict: a text is a JSON string (null is not an empty text), an
//     integer is an integer literal inside the member's range (no 12.0, 1e3 or "12"),
//     a list is a JSON array;
//   - a name out of a fixed list matches exactly, letter case included:
//     "unknown variant `Network`, expected one of `network`, `path`, `system`";
//   - a defined key written twice refuses the record: "duplicate field `name`".
//     parse_marking_repeats leaves the mark of one (json::is_repeated), which the
//     reader refuses where it reads the key and skips with any other key.
//
// The reader takes the members one by one in declaration order and keeps the first
// failure. After a failure every call gives a default value and does nothing else, so
// a record reader is a straight run of calls closed by finish():
//
//   json::RecordReader r(value);
//   PrinterConfig p;
//   p.role = r.text("role");
//   p.name = r.text("name");
//   switch (r.choice("kind", kind_names)) { ... }   // a std::string_view array
//   return r.finish(std::move(p));
//
// Taking the members in declaration order makes "missing field" name the first
// missing key, and finish() makes sure no partial record escapes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/common/json.hpp"

namespace bridge::json {

class RecordReader {
 public:
  // A value that is not an object fails at once. The reader refers to `value`, which
  // must outlive it.
  explicit RecordReader(const Value& value);
  explicit RecordReader(const Value&&) = delete;

  // The member's value, or nullptr when the key is absent. A key written twice
  // fails the record ("duplicate field") and gives nullptr.
  const Value* find(std::string_view key);

  // Required text; absent, null or not a string fails.
  std::string text(std::string_view key);
  // Text that defaults when the key is absent; null still fails.
  std::string text_or(std::string_view key, std::string fallback);

  bool boolean(std::string_view key);
  bool boolean_or(std::string_view key, bool fallback);

  // Required integer inside the range of T.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  T integer(std::string_view key) {
    const Value* v = required(key);
    return v ? convert<T>(*v, key) : T{};
  }
  // Integer that defaults when the key is absent; null still fails.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  T integer_or(std::string_view key, T fallback) {
    const Value* v = defaulted(key);
    if (!ok()) return T{};
    return v ? convert<T>(*v, key) : fallback;
  }

  // Required name out of `names`; gives its index (0 after a failure).
  std::size_t choice(std::string_view key, std::span<const std::string_view> names);
  // Name that defaults to index `fallback` when the key is absent; null still fails.
  std::size_t choice_or(std::string_view key, std::span<const std::string_view> names,
                        std::size_t fallback);

  // Required array of texts.
  std::vector<std::string> texts(std::string_view key);

  // Required array whose items are read by `read_item(const Value&)`, which gives
  // std::expected<T, std::string>. The first failing item fails the record.
  template <class T, class F>
  std::vector<T> list(std::string_view key, F&& read_item) {
    const Value* v = required(key);
    std::vector<T> out;
    if (!v) return out;
    if (!v->is_array()) {
      fail_type(key, *v, "an array");
      return out;
    }
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      auto item = read_item((*v)[i]);
      if (!item) {
        fail(std::move(item.error()) + " in `" + std::string(key) + "[" + std::to_string(i) + "]`");
        return {};
      }
      out.push_back(std::move(*item));
    }
    return out;
  }

  // Optional member where absent and null both mean "none"; a present value is read
  // by `read(const Value&)`, which gives std::expected<T, std::string>.
  template <class T, class F>
  std::optional<T> nullable(std::string_view key, F&& read) {
    const Value* v = find(key);
    if (!ok() || !v || v->is_null()) return std::nullopt;
    auto inner = read(*v);
    if (!inner) {
      fail(std::move(inner.error()) + " in `" + std::string(key) + "`");
      return std::nullopt;
    }
    return std::optional<T>(std::move(*inner));
  }

  // Records a failure of the caller's own; the first failure is the one kept.
  void fail(std::string message);

  bool ok() const { return !error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }

  // The record, or the first failure.
  template <class T>
  std::expected<T, std::string> finish(T record) const {
    if (error_) return std::unexpected(*error_);
    return record;
  }

 private:
  // The member, or nullptr with "missing field" recorded (or an earlier failure).
  const Value* required(std::string_view key);
  // The member, or nullptr when absent; a null member fails.
  const Value* defaulted(std::string_view key);

  void fail_type(std::string_view key, const Value& found, std::string_view expected);
  void fail_value(std::string_view key, const Value& found, std::string_view expected);
  std::optional<std::uint64_t> unsigned_in(const Value& v, std::string_view key, std::uint64_t max);
  std::optional<std::int64_t> signed_in(const Value& v, std::string_view key, std::int64_t min,
                                        std::int64_t max);
  std::size_t choose(const Value& v, std::string_view key, std::span<const std::string_view> names);

  template <class T>
  T convert(const Value& v, std::string_view key) {
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(unsigned_in(v, key, std::numeric_limits<T>::max()).value_or(0));
    } else {
      return static_cast<T>(
          signed_in(v, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()).value_or(0));
    }
  }

  const Value& value_;
  std::optional<std::string> error_;
};

// How a value shows in a reader's message: string "abc", integer `7`, null, an array, ...
std::string describe(const Value& value);

}  // namespace bridge::json

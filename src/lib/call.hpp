#pragma once
// One command call from the page: its name, its arguments and the channel that
// carries the one answer back.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/common/json.hpp"

namespace bridge::app {

class App;

// The JSON text of the result, or the error text. The page's promise resolves
// with the parsed text, so key order chosen by the command reaches the page.
using Answer = std::expected<std::string, std::string>;

// Carries the answer of one call. Copies share it; the first answer wins and later
// ones are dropped. May be answered from any thread. When the last copy goes
// without an answer, the call is answered with an error so the page never waits
// for ever.
class Reply {
 public:
  using Deliver = std::function<void(Answer)>;
  explicit Reply(Deliver deliver);

  void operator()(Answer answer) const;
  void resolve(const json::Value& value) const { (*this)(json::dump_compact(value)); }
  void resolve(const json::Ordered& value) const { (*this)(json::dump_compact(value)); }
  void reject(std::string text) const { (*this)(std::unexpected(std::move(text))); }

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

// Reads one argument value; the error text says what is wrong with it.
template <class T>
using Read = std::function<std::expected<T, std::string>(const json::Value&)>;

class Call {
 public:
  Call(App& app, std::string command, json::Value args, Reply reply);

  const std::string& command() const { return command_; }
  App& app() const { return app_; }
  const Reply& reply() const { return reply_; }
  void answer(Answer answer) const { reply_(std::move(answer)); }

  // The page sends each argument under the camelCase form of the parameter name
  // ("allowed_origins" arrives as "allowedOrigins"). Null when absent; the mark
  // json::is_repeated when given twice. Arguments that no command asks for are
  // ignored, given twice or not.
  const json::Value* argument(std::string_view parameter) const;

  // A required argument read by `read`; missing, given twice or refused gives the
  // shell's error text naming the argument and the command.
  template <class T>
  std::expected<T, std::string> required(std::string_view parameter, const Read<T>& read) const {
    const json::Value* value = argument(parameter);
    if (!value) return std::unexpected(missing(parameter));
    if (json::is_repeated(*value)) return std::unexpected(repeated(parameter));
    auto out = read(*value);
    if (!out) return std::unexpected(invalid(parameter, out.error()));
    return out;
  }

  // An argument that may be absent or null (both give nothing).
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view parameter, const Read<T>& read) const {
    const json::Value* value = argument(parameter);
    if (value && json::is_repeated(*value)) return std::unexpected(repeated(parameter));
    if (!value || value->is_null()) return std::optional<T>{};
    auto out = read(*value);
    if (!out) return std::unexpected(invalid(parameter, out.error()));
    return std::optional<T>(std::move(*out));
  }

  // The registered value of type T, or the shell's error that it is not available.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state() const;

  std::string missing(std::string_view parameter) const;
  std::string repeated(std::string_view parameter) const;
  std::string invalid(std::string_view parameter, std::string_view why) const;

 private:
  App& app_;
  std::string command_;
  json::Value args_;
  Reply reply_;
};

// "allowed_origins" -> "allowedOrigins"; a single word stays as it is.
std::string camel_case(std::string_view parameter);

// Readers for the common argument types.
std::expected<std::string, std::string> read_string(const json::Value& value);
std::expected<std::vector<std::string>, std::string> read_strings(const json::Value& value);

// A JSON array whose every element `read` accepts.
template <class T>
Read<std::vector<T>> list_of(Read<T> read) {
  return [read = std::move(read)](const json::Value& value) -> std::expected<std::vector<T>, std::string> {
    if (!value.is_array()) return std::unexpected("expected an array");
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = read(value[i]);
      if (!item) return std::unexpected("element " + std::to_string(i) + ": " + item.error());
      out.push_back(std::move(*item));
    }
    return out;
  };
}

}  // namespace bridge::app

/*
 * Reply wraps its delivery callback in a shared Channel, so every copy of a Reply reaches one
 * mutex-guarded done flag. The first answer delivers and later ones return early. When the last
 * copy is destroyed unanswered, the Channel's destructor delivers an error instead. Call looks
 * arguments up under their camelCase name and builds the error texts that name the command and the
 * argument.
 */
#include "lib/call.hpp"

#include <mutex>

#include "lib/shell.hpp"

namespace bridge::app {

struct Reply::Channel {
  explicit Channel(Deliver d) : deliver(std::move(d)) {}
  ~Channel() {
    // Runs only once no copy of the Reply remains, so done is read without the lock.
    if (!done) deliver(std::unexpected(std::string("the command ended without an answer")));
  }
  std::mutex mutex;
  bool done = false;
  Deliver deliver;
};

Reply::Reply(Deliver deliver) : channel_(std::make_shared<Channel>(std::move(deliver))) {}

void Reply::operator()(Answer answer) const {
  {
    // Only the flag is set under the lock; deliver runs after it is released, and of two racing
    // answers just the one that found done false reaches it.
    std::lock_guard lock(channel_->mutex);
    if (channel_->done) return;
    channel_->done = true;
  }
  channel_->deliver(std::move(answer));
}

Call::Call(App& app, std::string command, json::Value args, Reply reply)
    : app_(app), command_(std::move(command)), args_(std::move(args)), reply_(std::move(reply)) {}

const json::Value* Call::argument(std::string_view parameter) const {
  if (!args_.is_object()) return nullptr;
  // The lookup key is the camelCase form, so "allowed_origins" is found under "allowedOrigins".
  const auto it = args_.find(camel_case(parameter));
  return it == args_.end() ? nullptr : &*it;
}

std::string Call::missing(std::string_view parameter) const {
  return "command " + command_ + ": missing argument " + camel_case(parameter);
}

std::string Call::repeated(std::string_view parameter) const {
  return "command " + command_ + ": duplicate argument " + camel_case(parameter);
}

std::string Call::invalid(std::string_view parameter, std::string_view why) const {
  return "command " + command_ + ": invalid argument " + camel_case(parameter) + ": " + std::string(why);
}

std::string camel_case(std::string_view parameter) {
  std::string out;
  out.reserve(parameter.size());
  bool upper = false;
  for (const char c : parameter) {
    // A leading underscore is kept because out is still empty. A run of underscores collapses, so
    // "a__b" gives "aB", and a trailing one is dropped, so "ab_" gives "ab".
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    // Only a lowercase letter is raised; anything else after an underscore stays as it is, so
    // "x_1" gives "x1".
    if (upper && c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
    upper = false;
  }
  return out;
}

std::expected<std::string, std::string> read_string(const json::Value& value) {
  if (!value.is_string()) return std::unexpected("expected a string");
  return value.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_strings(const json::Value& value) {
  // An element's error carries its index, as in "element 2: expected a string".
  return list_of<std::string>(read_string)(value);
}

}  // namespace bridge::app

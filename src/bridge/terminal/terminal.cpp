#include "bridge/terminal/terminal.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "bridge/common/base64.hpp"
#include "bridge/terminal/allow.hpp"
#include "bridge/terminal/failure.hpp"
#include "bridge/terminal/frame.hpp"
#include "bridge/terminal/resolve.hpp"
#include "bridge/terminal/session.hpp"

namespace bridge::terminal {

namespace asio = boost::asio;

Slot::Slot() = default;
Slot::~Slot() = default;
Slot::Slot(Slot&&) noexcept = default;
Slot& Slot::operator=(Slot&&) noexcept = default;

namespace {

constexpr std::chrono::milliseconds default_wait{10'000};
// Bytes one send may carry, after decoding.
constexpr std::size_t max_send = 262'144;

// A member of another JSON type counts as missing; so does one written twice, as
// every caller refuses the job when its member is missing.
const std::string* string_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A member that the job reads, written twice: no one can tell which value was
// meant, so the job is refused instead of taking the default as for a missing one.
bool repeated(const json::Value& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && json::is_repeated(*it);
}

json::Value ok() { return json::Value{{"ok", true}}; }

json::Value reply_of(const std::expected<void, Failure>& outcome) { return outcome ? ok() : outcome.error().json(); }

asio::awaitable<std::expected<void, Failure>> open(const json::Value& terminal, Slot& slot,
                                                   runtime::BlockingPool& pool) {
  const std::string* framing_name = string_member(terminal, "framing");
  const auto framing = framing_name ? frame::framing_named(*framing_name) : std::nullopt;
  const std::string* host = string_member(terminal, "host");
  std::optional<std::uint64_t> port;
  if (terminal.is_object()) {
    if (const auto it = terminal.find("port"); it != terminal.end()) port = json::as_unsigned(*it, 65535);
  }
  if (!framing || !host || !port || repeated(terminal, "timeout_ms")) co_return std::unexpected(Failure::bad_job());

  // From here on a failure leaves the connection without a session: the page asked
  // for a new link, and the old one must not carry its next frames.
  slot.session.reset();
  const auto limit = wait_of(terminal, default_wait);
  const Failure not_allowed{FailureKind::HostNotAllowed, std::nullopt};
  if (*port == 0) co_return std::unexpected(not_allowed);

  auto endpoints = co_await resolve(*host, static_cast<std::uint16_t>(*port), pool);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  if (!all_allowed(*endpoints)) co_return std::unexpected(not_allowed);

  auto session = co_await Session::connect(endpoints->front(), *framing, limit);
  if (!session) co_return std::unexpected(session.error());
  slot.session = std::move(*session);
  co_return std::expected<void, Failure>{};
}

asio::awaitable<std::expected<void, Failure>> send(const json::Value& terminal, Slot& slot) {
  if (!slot.session) co_return std::unexpected(Failure::closed(Detail::Local));
  const std::string* data = string_member(terminal, "data");
  if (!data) co_return std::unexpected(Failure::bad_job());
  const auto bytes = base64::decode(*data);
  if (!bytes || bytes->empty() || bytes->size() > max_send) co_return std::unexpected(Failure::bad_job());
  if (repeated(terminal, "timeout_ms")) co_return std::unexpected(Failure::bad_job());
  co_return co_await slot.session->send(*bytes, wait_of(terminal, default_wait));
}

asio::awaitable<json::Value> recv(const json::Value& terminal, Slot& slot) {
  if (!slot.session) co_return Failure::closed(Detail::Local).json();
  if (repeated(terminal, "timeout_ms")) co_return Failure::bad_job().json();
  const auto frame = co_await slot.session->recv(wait_of(terminal, default_wait));
  if (!frame) co_return frame.error().json();
  co_return json::Value{{"ok", true}, {"data", base64::encode(*frame)}};
}

}  // namespace

std::chrono::milliseconds wait_of(const json::Value& terminal, std::chrono::milliseconds fallback) {
  std::chrono::milliseconds wait = fallback;
  if (terminal.is_object()) {
    const auto it = terminal.find("timeout_ms");
    if (it != terminal.end()) {
      if (const auto ms = json::as_unsigned(*it, std::numeric_limits<std::uint64_t>::max())) {
        // Compared before converting: a huge count must not wrap into a small one.
        wait = *ms >= static_cast<std::uint64_t>(max_wait.count()) ? max_wait : std::chrono::milliseconds(*ms);
      }
    }
  }
  return std::min(wait, max_wait);
}

asio::awaitable<json::Value> run(const json::Value& terminal, Slot& slot, runtime::BlockingPool& pool) {
  const std::string* action = string_member(terminal, "action");
  if (action && *action == "open") co_return reply_of(co_await open(terminal, slot, pool));
  if (action && *action == "send") co_return reply_of(co_await send(terminal, slot));
  if (action && *action == "recv") co_return co_await recv(terminal, slot);
  if (action && *action == "close") {
    slot.session.reset();  // closes the link; unread bytes are dropped with it
    co_return ok();
  }
  co_return Failure::bad_job().json();
}

}  // namespace bridge::terminal

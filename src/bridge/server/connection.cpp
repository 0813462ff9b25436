#include "bridge/server/connection.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bridge/server/handshake.hpp"
#include "bridge/terminal/terminal.hpp"

// g++ 12 takes Asio's recycling allocator of coroutine frames for a mismatched
// new/delete pair and warns; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bridge::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;

// The same tests the WebSocket layer makes before it upgrades. A request that fails
// them is left to the layer, which answers it with its own error response; only a
// request that it would upgrade goes through the pairing check.
bool upgrade_request(const Request& req) {
  if (req.version() != 11 || req.method() != http::verb::get) return false;
  if (req.find(http::field::host) == req.end()) return false;
  const auto connection = req.find(http::field::connection);
  if (connection == req.end() || !http::token_list{connection->value()}.exists("upgrade")) return false;
  const auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end() || !http::token_list{upgrade->value()}.exists("websocket")) return false;
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().size() > 24) return false;
  const auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

std::optional<std::string_view> origin_header(const Request& req) {
  const auto it = req.find(http::field::origin);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// A JSON string "terminal" is written either literally or with an escape, so a
// message holding neither cannot be a terminal job: large print jobs are then
// parsed only once.
bool may_be_terminal(std::string_view text) {
  return text.find("terminal") != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

asio::awaitable<void> refuse(tcp::socket& socket) {
  co_await asio::async_write(socket, asio::buffer(refusal.data(), refusal.size()), no_throw);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> run_connection(tcp::socket socket, ConnectionContext context) {
  // The handshake uses this copy only: a renewed pairing code or allow list applies
  // to later connections, and open ones stay open.
  auto copied = context.settings->copy();
  if (!copied) co_return;
  auto handshake_settings = std::make_optional(std::move(*copied));

  websocket::stream<tcp::socket> ws(std::move(socket));
  {
    beast::flat_buffer buffer;
    Request req;
    auto [read_ec, read_n] = co_await http::async_read(ws.next_layer(), buffer, req, no_throw);
    if (read_ec) co_return;
    if (upgrade_request(req)) {
      const std::string_view target(req.target().data(), req.target().size());
      if (!handshake_allowed(target, origin_header(req), *handshake_settings)) {
        co_await refuse(ws.next_layer());
        co_return;
      }
    }
    auto [accept_ec] = co_await ws.async_accept(req, no_throw);
    if (accept_ec) co_return;
  }
  handshake_settings.reset();

  terminal::Slot slot;
  for (;;) {
    std::string message;  // per message, so a large job's memory goes with it
    auto buffer = asio::dynamic_buffer(message);
    auto [read_ec, read_n] = co_await ws.async_read(buffer, no_throw);
    if (read_ec) break;
    if (!ws.got_text()) continue;
    const std::string_view text(message);

    json::Value reply;
    std::optional<json::Value> terminal_job;
    if (may_be_terminal(text)) terminal_job = terminal::job_of(text);
    if (terminal_job) {
      reply = co_await terminal::run(*terminal_job, slot, *context.pool);
    } else {
      auto handled =
          co_await handle(std::move(message), context.settings, context.log, context.delays, context.fiscal,
                          *context.pool);
      if (!handled) break;  // a broken settings or job-log lock: no reply
      reply = std::move(*handled);
    }

    const std::string out = json::dump_compact(reply);
    ws.text(true);
    auto [write_ec, write_n] = co_await ws.async_write(asio::buffer(out), no_throw);
    if (write_ec) break;
  }
}

}  // namespace bridge::server

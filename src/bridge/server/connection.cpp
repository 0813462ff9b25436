#include "bridge/server/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "bridge/runtime/until.hpp"
#include "bridge/server/handshake.hpp"
#include "bridge/server/job.hpp"
#include "bridge/terminal/terminal.hpp"

// g++ 12 takes Asio's recycling allocator of coroutine frames for a mismatched
// new/delete pair and warns; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bridge::server {
// The accepted socket with the bytes that were read past the upgrade request: a
// page may send its first message in the same packet as the request.
using PreloadedSocket = boost::beast::buffered_read_stream<boost::asio::ip::tcp::socket, boost::beast::flat_buffer>;
}  // namespace bridge::server

// The closing handshake of a WebSocket ends the socket under the preloaded input.
namespace boost::beast {
inline void teardown(role_type role, bridge::server::PreloadedSocket& stream, error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}
template <class Handler>
void async_teardown(role_type role, bridge::server::PreloadedSocket& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
}  // namespace boost::beast

namespace bridge::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using runtime::Clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// An upgrade request has no body, and none is read: a body is only memory that a
// peer could make the server hold before it has shown a pairing code.
using Request = http::request<http::empty_body>;

// The room for a head at first, which a browser's head without many cookies fits;
// doubled up to max_request_head.
constexpr std::size_t first_head_room = 4 * 1024;
// What a connection holds of its own while it reads its head (its stream, the copy of
// the settings, the frames of its task: about 11 KiB), counted with the head's first
// room, so that the heads' budget also bounds how many connections hold it. Counted
// high: once such memory is free, the allocator can hand little of it to heads.
constexpr std::size_t head_reader_own = 16 * 1024;

// The most that one read of a message makes room for.
constexpr std::size_t read_step = 64 * 1024;

// Messages from this size on hand their memory back to the system, once they have
// stopped coming for a while.
constexpr std::size_t trim_after = 1024 * 1024;

constexpr std::string_view head_too_large =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view body_refused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// After refusing a request that was not read to its end, what the client goes on
// sending is dropped until it has been quiet this long, at most for `drop_limit`
// and `max_dropped` bytes.
constexpr std::chrono::seconds drop_quiet{1};
constexpr std::chrono::seconds drop_limit{5};
constexpr std::size_t max_dropped = 1024 * 1024;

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

// Whether the page has closed or reset the connection, told without reading what it
// may have sent meanwhile.
bool peer_gone(tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Answers the request with `answer` as it is, then closes.
asio::awaitable<void> refuse(tcp::socket& socket, std::string_view answer) {
  co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()), no_throw);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Answers a request that was not read to its end. What follows it is read and
// dropped until the client closes or stops sending (within the limits above):
// closing with unread input would reset the connection, and the client could lose
// the answer with it. A client that holds back the last bytes of what it announced
// holds nothing but its descriptor, and that only for moments.
asio::awaitable<void> refuse_unread(tcp::socket& socket, std::string_view answer) {
  co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()), no_throw);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink;
  const auto end = Clock::now() + drop_limit;
  for (std::size_t dropped = 0; dropped < max_dropped;) {
    auto read = co_await (socket.async_read_some(asio::buffer(sink), no_throw) ||
                          runtime::sleep_until(std::min(end, Clock::now() + drop_quiet)));
    if (read.index() != 0) break;
    auto [ec, n] = std::get<0>(read);
    if (ec) break;
    dropped += n;
  }
  socket.close(ignored);
}

// Content-Length above 0, or any Transfer-Encoding.
bool announces_body(const http::request_parser<http::empty_body>& parser) {
  if (parser.get().find(http::field::transfer_encoding) != parser.get().end()) return true;
  const auto length = parser.content_length();
  return length && *length > 0;
}

// A body announced in a way the parser cannot take (a length that is no number or
// too large for one, two lengths, a length beside a coding) is still an announced
// body: the client gets the same answer, not a reset.
bool bad_body_announcement(const boost::system::error_code& ec) {
  return ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
         ec == http::error::bad_transfer_encoding;
}

// Reads the next message into `message`, whole. A client may send a large message
// in frames of a few KiB, and the text would then grow frame by frame, copied each
// time it outgrows its room. A till sends much the same jobs again and again, so a
// message that goes on past its first read gets room at once for as much as the
// last such message held: `expected`, which is then set to this one's size.
//
// Room beyond that is made for one read at a time, at most `read_step`: a frame
// header may announce 16 MiB that never come, and the room made for them would be
// memory held at once. It is made here rather than inside Beast's read, where an
// allocation that fails would throw out of a handler of the run time instead of out
// of this connection's task.
template <class Stream>
asio::awaitable<boost::system::error_code> read_message(Stream& ws, std::string& message, std::size_t& expected) {
  // The text's size runs ahead of what arrived (`had`) by the room of the reads: room
  // made once is used by the reads that follow, not cleared again for each.
  std::size_t had = message.size();
  for (bool first = true;; first = false) {
    const std::size_t room = std::min(ws.read_size_hint(), read_step);
    if (message.size() < had + room) message.resize(had + room);
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(message.data() + had, room), no_throw);
    had += n;
    if (ec || ws.is_message_done()) {
      message.resize(had);
      if (!ec && !first) expected = had;
      co_return ec;
    }
    if (first && expected > had) message.reserve(expected);
  }
}

// How reading a request head ended: whole, with the head's length; past
// max_request_head without its end; or with the connection to end at once (closed
// by the peer, or to make room, or out of time).
struct HeadRead {
  enum { whole, too_large, ended } end = ended;
  std::size_t size = 0;
};

// Reads into `received` up to and including the blank line that ends a request head,
// before `deadline`. Its room doubles as the head comes, each time counted against
// the server's budget of unfinished heads before it is allocated; the budget may
// close the socket meanwhile, to make room for newer heads. What has come is read at
// once, before anything else of the thread: a head that has come whole is then done
// with before others can push it out.
asio::awaitable<HeadRead> read_head(tcp::socket& socket, std::string& received, HeadBudget& budget,
                                    Clock::time_point deadline, TakenUp& taken_up) {
  const auto share = budget.open(socket.get_executor(), [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return HeadRead{};
  // `received` is as long as its room; `had` bytes of it have come.
  std::size_t had = 0;
  for (;;) {
    const std::size_t room = received.size();
    if (had == room) {
      if (room == max_request_head) co_return HeadRead{HeadRead::too_large};
      const std::size_t more = room == 0 ? first_head_room : room;
      const std::size_t counted = room == 0 ? head_reader_own + more : more;
      if (!share->grow(counted)) co_return HeadRead{};
      received.resize(room + more);
    }
    const std::size_t n = socket.read_some(asio::buffer(received.data() + had, received.size() - had), ec);
    if (ec == asio::error::would_block) {
      taken_up();
      auto ready = co_await (socket.async_wait(tcp::socket::wait_read, no_throw) || runtime::sleep_until(deadline));
      if (ready.index() != 0 || std::get<0>(std::get<0>(ready))) co_return HeadRead{};
      continue;
    }
    if (ec) co_return HeadRead{};
    // The blank line may have begun in the bytes that came before.
    const std::size_t from = had < 3 ? 0 : had - 3;
    had += n;
    const auto blank = std::string_view(received).substr(0, had).find("\r\n\r\n", from);
    if (blank != std::string_view::npos) {
      received.resize(had);
      co_return HeadRead{HeadRead::whole, blank + 4};
    }
  }
}

// Reads the head of the upgrade request, if it arrives whole before `deadline`;
// what follows it stays in the stream's buffer for the WebSocket. Nothing when the
// connection should end without more ado.
asio::awaitable<std::optional<Request>> read_request(PreloadedSocket& stream, HeadBudget& budget,
                                                     Clock::time_point deadline, TakenUp& taken_up) {
  auto& socket = stream.next_layer();
  std::string received;
  const auto head = co_await read_head(socket, received, budget, deadline, taken_up);
  taken_up();
  if (head.end == HeadRead::ended) co_return std::nullopt;
  if (head.end == HeadRead::too_large) {
    std::string().swap(received);  // 64 KiB that the refusal does not need
    co_await refuse_unread(socket, head_too_large);
    co_return std::nullopt;
  }
  const std::size_t head_size = head.size;
  mask_origin_controls(std::span(received.data(), head_size));

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(max_request_head + 1));
  // No body is read, so none is too large: a length past the parser's own limit is
  // refused below like any other.
  parser.body_limit(boost::none);
  boost::system::error_code parse_ec;
  parser.put(asio::buffer(received.data(), head_size), parse_ec);
  if (bad_body_announcement(parse_ec) || (!parse_ec && parser.is_header_done() && announces_body(parser))) {
    std::string().swap(received);  // as above
    co_await refuse_unread(socket, body_refused);
    co_return std::nullopt;
  }
  if (parse_ec || !parser.is_header_done()) co_return std::nullopt;
  auto& buffer = stream.buffer();
  const auto rest = asio::buffer(received) + head_size;
  buffer.commit(asio::buffer_copy(buffer.prepare(rest.size()), rest));
  co_return parser.release();
}

}  // namespace

asio::awaitable<void> run_connection(tcp::socket socket, ConnectionContext context, Clock::time_point accepted,
                                     TakenUp taken_up) {
  const auto head_deadline = accepted + context.limits.request_head;
  // The handshake uses this copy only: a renewed pairing code or allow list applies
  // to later connections, and open ones stay open.
  auto copied = context.settings->copy();
  if (!copied) co_return;
  auto handshake_settings = std::make_optional(std::move(*copied));

  websocket::stream<PreloadedSocket> ws(std::move(socket));
  {
    auto req = co_await read_request(ws.next_layer(), *context.heads, head_deadline, taken_up);
    if (!req) co_return;
    if (upgrade_request(*req)) {
      const std::string_view target(req->target().data(), req->target().size());
      if (!handshake_allowed(target, origin_header(*req), *handshake_settings)) {
        co_await refuse(ws.next_layer().next_layer(), refusal);
        co_return;
      }
    }
    auto [accept_ec] = co_await ws.async_accept(*req, no_throw);
    if (accept_ec) co_return;
  }
  // The request head is no longer needed, only what followed it.
  ws.next_layer().buffer().shrink_to_fit();
  handshake_settings.reset();

  terminal::Slot slot;
  std::size_t expected = 0;  // see read_message
  // Asked while a job waits, when nothing reads the connection.
  const PageGone page_gone = [&ws] { return peer_gone(ws.next_layer().next_layer()); };
  for (;;) {
    std::size_t size = 0;
    json::Value reply;
    {
      std::string message;  // per message, so a large job's memory goes with it
      if (co_await read_message(ws, message, expected)) break;
      if (!ws.got_text()) continue;
      size = message.size();
      const std::string_view text(message);

      std::optional<json::Value> terminal_job;
      if (may_be_terminal(text)) terminal_job = terminal_member(text);
      if (terminal_job) {
        reply = co_await terminal::run(*terminal_job, slot, *context.pool);
      } else {
        auto handled =
            co_await handle(std::move(message), context.settings, context.log, context.delays, context.fiscal,
                           *context.pool, page_gone);
        if (!handled) break;  // a broken settings or job-log lock: no reply
        reply = std::move(*handled);
      }
    }
    // The memory of a large message is free again, but the allocator keeps it
    // unless asked to give it back.
    if (size >= trim_after) context.trim->noted();

    const std::string out = json::dump_compact(reply);
    ws.text(true);
    auto [write_ec, write_n] = co_await ws.async_write(asio::buffer(out), no_throw);
    if (write_ec) break;
  }
}

}  // namespace bridge::server

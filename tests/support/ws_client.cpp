/*
 * Gives tests blocking WebSocket and raw TCP clients on loopback, built on Boost.Beast and Asio.
 * Each client owns its own io_context behind a pimpl. Every operation starts one asynchronous call
 * and runs that context until the call completes, so calls happen one at a time on the caller's
 * thread. The stream's expiry is set before each operation, which turns a timeout into an error
 * code. Errors come back as text in std::expected, prefixed with the step that failed.
 */
#include "support/ws_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

using Error = std::unexpected<std::string>;

// Runs one asynchronous operation on the client's own context and waits for it.
template <class Start>
boost::system::error_code run(asio::io_context& io, Start start) {
  // would_block remains the result only if the handler never ran. restart is needed because run
  // leaves the context stopped after the previous operation.
  boost::system::error_code result = asio::error::would_block;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run();
  return result;
}

boost::system::error_code connect_socket(asio::io_context& io, beast::tcp_stream& stream, std::uint16_t port,
                                         const std::optional<std::string>& local_address,
                                         std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  auto& socket = stream.socket();
  // Opened before connecting so the socket can be bound to a chosen local address; port 0 leaves
  // the port to the system.
  socket.open(tcp::v4(), ec);
  if (ec) return ec;
  if (local_address) {
    socket.bind(tcp::endpoint(asio::ip::make_address(*local_address), 0), ec);
    if (ec) return ec;
  }
  stream.expires_after(timeout);
  return run(io, [&](auto done) {
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), std::move(done));
  });
}

}  // namespace

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::chrono::milliseconds timeout{};
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

std::expected<WsClient, std::string> WsClient::connect(std::uint16_t port, const WsOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  auto& stream = beast::get_lowest_layer(impl->ws);
  if (auto ec = connect_socket(impl->io, stream, port, options.local_address, options.timeout)) {
    return Error("connect: " + ec.message());
  }
  if (options.frame_bytes) {
    // 0 turns fragmentation off; any other value turns it on with a write buffer of that many
    // bytes, which bounds each frame.
    impl->ws.auto_fragment(*options.frame_bytes != 0);
    if (*options.frame_bytes != 0) impl->ws.write_buffer_bytes(*options.frame_bytes);
  }
  if (options.origin) {
    // The decorator adds the Origin header to the handshake request.
    impl->ws.set_option(websocket::stream_base::decorator(
        [origin = *options.origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  }
  websocket::response_type response;
  stream.expires_after(options.timeout);
  const auto host = "127.0.0.1:" + std::to_string(port);
  auto ec = run(impl->io, [&](auto done) { impl->ws.async_handshake(response, host, options.target, std::move(done)); });
  if (ec) {
    // When the server answered with a status other than 101, that status and body are reported
    // instead of the handshake error. result_int of 0 means no answer was parsed.
    if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
      return Error("status " + std::to_string(response.result_int()) + ": " + response.body());
    }
    return Error("handshake: " + ec.message());
  }
  return WsClient(std::move(impl));
}

std::expected<void, std::string> WsClient::send_text(std::string_view text) {
  beast::get_lowest_layer(impl_->ws).expires_after(impl_->timeout);
  impl_->ws.text(true);
  auto ec = run(impl_->io, [&](auto done) { impl_->ws.async_write(asio::buffer(text), std::move(done)); });
  if (ec) return Error("write: " + ec.message());
  return {};
}

std::expected<void, std::string> WsClient::send_binary(std::span<const std::uint8_t> bytes) {
  beast::get_lowest_layer(impl_->ws).expires_after(impl_->timeout);
  impl_->ws.binary(true);
  auto ec = run(impl_->io, [&](auto done) {
    impl_->ws.async_write(asio::buffer(bytes.data(), bytes.size()), std::move(done));
  });
  if (ec) return Error("write: " + ec.message());
  return {};
}

std::expected<std::string, std::string> WsClient::read_text() {
  beast::get_lowest_layer(impl_->ws).expires_after(impl_->timeout);
  beast::flat_buffer buffer;
  auto ec = run(impl_->io, [&](auto done) { impl_->ws.async_read(buffer, std::move(done)); });
  if (ec) return Error("read: " + ec.message());
  // A binary message is consumed but reported as an error.
  if (!impl_->ws.got_text()) return Error("read: a binary message");
  return beast::buffers_to_string(buffer.data());
}

std::expected<std::string, std::string> WsClient::request(std::string_view text) {
  // The next message read after a successful send is taken as the answer.
  if (auto sent = send_text(text); !sent) return Error(sent.error());
  return read_text();
}

void WsClient::close() {
  beast::get_lowest_layer(impl_->ws).expires_after(impl_->timeout);
  // Errors of the closing handshake are ignored.
  run(impl_->io, [&](auto done) { impl_->ws.async_close(websocket::close_code::normal, std::move(done)); });
}

std::string upgrade_request(std::uint16_t port, std::string_view target, std::optional<std::string_view> origin) {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  // The key is fixed, so the request is byte for byte the same for a given port, target and
  // origin.
  req += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (origin) req += "Origin: " + std::string(*origin) + "\r\n";
  req += "\r\n";
  return req;
}

struct RawConnection::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  std::chrono::milliseconds timeout{};
};

RawConnection::RawConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawConnection::RawConnection(RawConnection&&) noexcept = default;
RawConnection& RawConnection::operator=(RawConnection&&) noexcept = default;
RawConnection::~RawConnection() = default;

std::expected<RawConnection, std::string> RawConnection::connect(std::uint16_t port,
                                                                 std::optional<std::string> local_address,
                                                                 std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  if (auto ec = connect_socket(impl->io, impl->stream, port, local_address, timeout)) {
    return Error("connect: " + ec.message());
  }
  return RawConnection(std::move(impl));
}

std::expected<void, std::string> RawConnection::write(std::string_view bytes) {
  impl_->stream.expires_after(impl_->timeout);
  if (auto ec = run(impl_->io, [&](auto done) {
        asio::async_write(impl_->stream, asio::buffer(bytes), std::move(done));
      })) {
    return Error("write: " + ec.message());
  }
  return {};
}

std::expected<std::string, std::string> RawConnection::read_to_end() {
  impl_->stream.expires_after(impl_->timeout);
  std::string received;
  char chunk[4096];
  for (;;) {
    std::size_t got = 0;
    auto ec = run(impl_->io, [&](auto done) {
      // The inner handler records the byte count before completing, because run's handler keeps
      // only the error code.
      impl_->stream.async_read_some(asio::buffer(chunk), [&got, done = std::move(done)](auto e, std::size_t n) mutable {
        got = n;
        done(e);
      });
    });
    // Bytes that came with an error are kept. End of file and reset end the read with what
    // arrived, while other errors, the timeout included, fail. The single expiry bounds the whole
    // read, not each chunk.
    received.append(chunk, got);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return received;
    if (ec) return Error("read: " + ec.message() + " after " + std::to_string(received.size()) + " bytes");
  }
}

std::expected<std::string, std::string> RawConnection::read_until(std::string_view delimiter) {
  impl_->stream.expires_after(impl_->timeout);
  std::string received;
  char byte = 0;
  // Reads one byte at a time so nothing past the delimiter is consumed and the next read starts
  // right after it. For example, a delimiter of \r\n\r\n stops just after the blank line of an
  // HTTP head.
  while (!received.ends_with(delimiter)) {
    auto ec = run(impl_->io, [&](auto done) { asio::async_read(impl_->stream, asio::buffer(&byte, 1), std::move(done)); });
    if (ec) return Error("read: " + ec.message() + " after " + std::to_string(received.size()) + " bytes");
    received.push_back(byte);
  }
  return received;
}

std::expected<std::string, std::string> raw_exchange(std::uint16_t port, std::string_view request,
                                                     std::optional<std::string> local_address,
                                                     std::chrono::milliseconds timeout) {
  // Connects, writes the whole request and returns everything up to the server's close or reset,
  // all under the one timeout per step.
  auto connection = RawConnection::connect(port, std::move(local_address), timeout);
  if (!connection) return Error(connection.error());
  if (auto written = connection->write(request); !written) return Error(written.error());
  return connection->read_to_end();
}

}  // namespace testing_support

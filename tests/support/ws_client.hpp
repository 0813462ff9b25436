#pragma once
// A WebSocket client for tests, talking to a server on 127.0.0.1.
//
// Every call waits at most `timeout` and reports a failure as a value, so a test
// that goes wrong fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace testing_support {

struct WsOptions {
  std::string target = "/";                 // request target, query included
  std::optional<std::string> origin{};       // Origin header, none when empty
  std::optional<std::string> local_address{};  // bind the client to this address first (e.g. "127.0.0.2")
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Messages go out in frames of this many bytes, or each in one frame when 0.
  // Unset: as the client library chooses.
  std::optional<std::size_t> frame_bytes{};
};

class WsClient {
 public:
  // Connects to 127.0.0.1:port and completes the opening handshake. The error text
  // names the failure; a refusal by HTTP status reads "status 403: <body>".
  static std::expected<WsClient, std::string> connect(std::uint16_t port, const WsOptions& options = {});

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  std::expected<void, std::string> send_text(std::string_view text);
  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes);
  // The next text message; binary messages are reported as an error.
  std::expected<std::string, std::string> read_text();
  // A text message, then its reply.
  std::expected<std::string, std::string> request(std::string_view text);
  // A close handshake, then the end of the connection.
  void close();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A complete WebSocket upgrade request for 127.0.0.1:port, ending with the empty line.
std::string upgrade_request(std::uint16_t port, std::string_view target, std::optional<std::string_view> origin);

// A plain TCP connection to 127.0.0.1:port, for requests written byte by byte.
class RawConnection {
 public:
  static std::expected<RawConnection, std::string> connect(
      std::uint16_t port, std::optional<std::string> local_address = std::nullopt,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  RawConnection(RawConnection&&) noexcept;
  RawConnection& operator=(RawConnection&&) noexcept;
  ~RawConnection();

  std::expected<void, std::string> write(std::string_view bytes);
  // Every byte until the server closes the connection.
  std::expected<std::string, std::string> read_to_end();
  // Bytes until `delimiter` has arrived (included), or an error.
  std::expected<std::string, std::string> read_until(std::string_view delimiter);

 private:
  struct Impl;
  explicit RawConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to 127.0.0.1:port (from `local_address` when given), writes `request`
// and returns every byte the server sends until it closes the connection or the
// time runs out.
std::expected<std::string, std::string> raw_exchange(std::uint16_t port, std::string_view request,
                                                     std::optional<std::string> local_address = std::nullopt,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support

// What peers announce and then hold back costs the server no more than what they
// sent: upgrade requests that announce a body, from a crowd of local peers that need
// no pairing code (the server reads none of the bodies, answers each, and closes each
// soon by itself, so they cost it neither memory nor descriptors for long), and
// frames of paired pages that announce far more than they send. The server runs in a
// forked child of its own, so that what is measured is the server alone.

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/common/fd.hpp"
#include "peers/loopback.hpp"
#include "server_fixture.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::Fd;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

template <class T>
bool read_value(int fd, T& value) {
  auto* out = reinterpret_cast<char*>(&value);
  for (std::size_t got = 0; got < sizeof value;) {
    const ssize_t n = ::read(fd, out + got, sizeof value - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
void write_value(int fd, const T& value) {
  if (::write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) ::_exit(2);
}

// A job server in a forked child. Asked, it tells how far its resident memory rose
// above where it stood once it was listening, and ends. With `open_files`, the child
// runs under that open-file limit, of which the rest of the program holds
// `held_elsewhere` more once the server is listening.
class ServerInChild {
 public:
  explicit ServerInChild(rlim_t open_files = 0, int held_elsewhere = 0) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      rlimit limit{};
      if (open_files > 0 && (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
                             (limit.rlim_cur = open_files, ::setrlimit(RLIMIT_NOFILE, &limit) != 0))) {
        ::_exit(5);
      }
      server_test::RunningServer server(server_test::paired());
      for (int i = 0; i < held_elsewhere; ++i) {
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) ::_exit(6);
      }
      // Free memory that is still resident would hide new allocations: give it back,
      // then start the high-water mark afresh from here.
      ::malloc_trim(0);
      if (!(std::ofstream("/proc/self/clear_refs") << "5")) ::_exit(3);
      const long start_kib = status_kib("VmRSS");
      write_value(from_child[1], server.port);
      char asked = 0;
      if (::read(to_child[0], &asked, 1) != 1) ::_exit(4);
      write_value(from_child[1], status_kib("VmHWM") - start_kib);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ask_ = Fd(to_child[1]);
    answers_ = Fd(from_child[0]);
    if (pid_ < 0 || !read_value(answers_.get(), port_)) port_ = 0;
  }
  ~ServerInChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerInChild(const ServerInChild&) = delete;
  ServerInChild& operator=(const ServerInChild&) = delete;

  std::uint16_t port() const { return port_; }

  std::size_t open_descriptors() const {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // The growth of its resident memory at its peak, in KiB; -1 when it cannot tell.
  long peak_growth_kib() {
    long growth = -1;
    const char ask = 1;
    if (::write(ask_.get(), &ask, 1) != 1 || !read_value(answers_.get(), growth)) return -1;
    return growth;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  Fd ask_, answers_;
};

// Connects and sends `bytes` whole; an empty Fd when that fails.
Fd connect_and_send(std::uint16_t port, const std::string& bytes) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const auto address = peers::loopback(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  const timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

struct Received {
  std::string bytes;
  bool ended = false;  // the server closed its side
};

// What each connection receives until the server ends its side, or `limit` passes.
std::vector<Received> receive_all(const std::vector<Fd>& connections, std::chrono::milliseconds limit) {
  std::vector<Received> received(connections.size());
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (received[i].ended) continue;
      waiting.push_back({connections[i].get(), POLLIN, 0});
      which.push_back(i);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (waiting.empty() || left <= 0ms) return received;
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return received;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      auto& r = received[which[k]];
      char chunk[512];
      const ssize_t n = ::recv(waiting[k].fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        r.bytes.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        r.ended = true;
      }
    }
  }
}

TEST(RequestMemory, HeldBackBodiesOfUpgradeRequestsAreNeitherReadNorWaitedFor) {
  constexpr int connections = 300;
  constexpr std::size_t announced = 1'048'000;
  const std::string body_refused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;  // announcing the body
    std::string body_start;
  } cases[] = {
      {"Content-Length", "Content-Length: " + std::to_string(announced) + "\r\n", ""},
      {"chunked", "Transfer-Encoding: chunked\r\n", "FFDC0\r\n"},  // one chunk of 1,048,000 bytes
  };
  for (const auto& c : cases) {
    ServerInChild server;
    ASSERT_NE(server.port(), 0) << c.name;
    const std::size_t descriptors_before = server.open_descriptors();

    // A wrong pairing code: no peer needs to know the right one.
    std::string request = testing_support::upgrade_request(server.port(), "/?token=WRONG", std::nullopt);
    request.insert(request.size() - 2, c.fields);
    request += c.body_start + std::string(announced - 1, 'x');  // all but the last byte
    std::vector<Fd> held;
    for (int i = 0; i < connections; ++i) {
      held.push_back(connect_and_send(server.port(), request));
      ASSERT_TRUE(held.back()) << c.name << ": connection " << i;
    }

    // Answered, and the server's side ended, while the peers hold theirs open.
    const auto received = receive_all(held, 30s);
    int answered = 0;
    for (const auto& r : received) answered += r.ended && r.bytes == body_refused;
    EXPECT_EQ(answered, connections) << c.name << ", for example: " << received.front().bytes.substr(0, 80);
    // Closed by the server itself: its descriptors are back to what they were, but
    // for the few its run time opens on first use.
    const std::size_t settled = descriptors_before + 16;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (server.open_descriptors() > settled && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(server.open_descriptors(), settled) << c.name;

    // Bodies held in memory would take 300 MiB.
    const long growth = server.peak_growth_kib();
    EXPECT_GE(growth, 0) << c.name;
    EXPECT_LT(growth, 32 * 1024) << c.name;
  }
}

// The head of the server's answer, or what came before it closed or `limit` passed.
std::string answer_head(const Fd& connection, std::chrono::milliseconds limit) {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (received.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{connection.get(), POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[512];
    const ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

// The header of a masked text frame of a client announcing `announced` bytes of
// payload, with a mask of zeros (the payload goes as it is).
std::string text_frame_header(std::uint64_t announced) {
  std::string header = {'\x81', static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>(announced >> shift));
  return header + std::string(4, '\0');
}

TEST(RequestMemory, FramesTakeMemoryForWhatArrivedNotForWhatTheyAnnounce) {
  constexpr int connections = 40;
  ServerInChild server;
  ASSERT_NE(server.port(), 0);
  // The largest message the server takes, announced in one frame of which one byte comes.
  const std::string request =
      testing_support::upgrade_request(server.port(), "/?token=ABCD2345", std::nullopt) + text_frame_header(16 << 20) + " ";
  std::vector<Fd> held;
  for (int i = 0; i < connections; ++i) {
    held.push_back(connect_and_send(server.port(), request));
    ASSERT_TRUE(held.back()) << "connection " << i;
  }
  for (const auto& connection : held) ASSERT_TRUE(answer_head(connection, 10s).starts_with("HTTP/1.1 101 "));

  // Another page is served meanwhile.
  auto page = testing_support::WsClient::connect(server.port(), {.target = "/?token=ABCD2345", .timeout = 10s});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->request(R"({"type":"status"})").value_or("no reply"),
            R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");

  // Room for what the frames announce would take 640 MiB.
  const long growth = server.peak_growth_kib();
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, 40 * 1024);
}

// A paired page connects and asks for the status: how long until it had its answer.
std::expected<std::chrono::milliseconds, std::string> page_answered_after(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  auto page = testing_support::WsClient::connect(port, {.target = "/?token=ABCD2345", .timeout = 10s});
  if (!page) return std::unexpected(page.error());
  const auto reply = page->request(R"({"type":"status"})");
  if (reply != R"({"fiscal":null,"ok":true,"printers":[],"scale":null})") {
    return std::unexpected("status: " + reply.value_or(reply.error()));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The longest a page may wait while peers hold unfinished heads: as long as any page
// needs, or some times what one needed on the same server before they came.
std::chrono::milliseconds page_bound(std::chrono::milliseconds before) {
  return std::max<std::chrono::milliseconds>(2s, 20 * before);
}

// Request heads that any local process may send most of and then hold: they cost the
// server no more than its budget for unfinished heads, and pages still get through.
TEST(RequestMemory, UnfinishedRequestHeadsTakeNoMoreThanTheirBudget) {
  constexpr int connections = 3000;
  // Each side's sockets, and a few more.
  if (!testing_support::open_files_at_least(connections + 256)) {
    GTEST_SKIP() << "the open-file limit is below " << connections;
  }
  ServerInChild server;
  ASSERT_NE(server.port(), 0);
  const auto before = page_answered_after(server.port());
  ASSERT_TRUE(before) << before.error();
  std::string request = testing_support::upgrade_request(server.port(), "/?token=WRONG", std::nullopt);
  request.insert(request.size() - 2, "Cookie: c=" + std::string(60 * 1024, 'x') + "\r\n");
  request.resize(60 * 1024);  // far from the blank line that would end it
  std::vector<Fd> held;
  for (int i = 0; i < connections; ++i) {
    // The server may close the oldest while newer ones come: only connecting counts.
    if (auto connection = connect_and_send(server.port(), request)) held.push_back(std::move(connection));
  }

  const auto waited = page_answered_after(server.port());
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_LT(*waited, page_bound(*before)) << "before the heads: " << before->count() << " ms";

  // Measured once the server has read all that came: the heads it still reads are
  // then as many as the budget holds.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (testing_support::unread_by_server(server.port()) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(testing_support::unread_by_server(server.port()), 0u);
  // 3,000 heads held whole would take about 210 MiB.
  const long growth = server.peak_growth_kib();
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, 128 * 1024);
}

// Where the open-file limit is low, heads that any local process may hold unfinished
// give way to pages for descriptors as they do for memory: whether they reach a cap
// of their own or the accept finds none left.
TEST(RequestMemory, UnfinishedRequestHeadsLeaveDescriptorsForPages) {
  constexpr rlim_t open_files = 1024;
  constexpr int connections = 1100;
  if (!testing_support::open_files_at_least(connections + 256)) {
    GTEST_SKIP() << "the open-file limit is below " << connections;
  }
  const struct {
    const char* name;
    int held_elsewhere;  // by printers, devices, pages
  } cases[] = {{"heads alone", 0}, {"other descriptors held", 200}};
  for (const auto& c : cases) {
    ServerInChild server(open_files, c.held_elsewhere);
    ASSERT_NE(server.port(), 0) << c.name;
    const auto before = page_answered_after(server.port());
    ASSERT_TRUE(before) << c.name << ": " << before.error();
    std::string request = testing_support::upgrade_request(server.port(), "/?token=WRONG", std::nullopt);
    request.resize(50);
    std::vector<Fd> held;
    for (int i = 0; i < connections; ++i) {
      auto connection = connect_and_send(server.port(), request);
      ASSERT_TRUE(connection) << c.name << ": connection " << i;
      held.push_back(std::move(connection));
    }
    // The server has taken up what the system lets it.
    std::this_thread::sleep_for(200ms);

    const auto waited = page_answered_after(server.port());
    EXPECT_TRUE(waited) << c.name << ": " << waited.error();
    if (waited) EXPECT_LT(*waited, page_bound(*before)) << c.name << ", before the heads: " << before->count() << " ms";
  }
}

}  // namespace

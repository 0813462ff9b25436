// Load under printer faults.
//
//   load_bench [--seed N] [--connections N] [--senders N] [--jobs N]
//
// A job server in a child process holds N paired connections (10,000) while a few
// of them (64) send print jobs, one after another, to a capturing network printer
// that now and then switches off (connections refused), is busy past the server's
// connect limit, loses its link part way through a job (it keeps what its network
// stack had already taken in, then resets), resets right after reading the whole
// job, or stalls (briefly, or for 11 s on a job of 1 MiB or more, which times out
// because the job does not fit in the network buffers). Every job's bytes carry its
// id, a length and a trailer, so the capture tells whole copies from cut or corrupt
// ones.
//
// Checks: every job gets exactly one reply; every job answered ok arrived whole, and
// more than once only after a printer's reset as told below; no copy is corrupt;
// every connection still answers after the load; the server's memory per idle
// connection stays under 32 KiB. A violation makes the exit status 1.
//
// The server answers a network print ok once the printer's TCP stack has
// acknowledged every byte, and it resets the connection of an attempt that failed,
// so nothing of an abandoned copy arrives later. Two outcomes no sender can avoid
// are counted on lines of their own, never as successes and never hidden (see
// `Tally`):
// - whole twice after a reset: the printer read the whole job and reset while its
//   acknowledgement of the last bytes was still delayed. A reset carries no
//   acknowledgement the sender's kernel takes, so the server cannot tell this from a
//   reset that lost those bytes; the attempt fails and the retry prints it again.
//   Runs with the default sizes see a handful (7 and 8 in 3,000 jobs with about 300
//   resets); a printer that acknowledges before it resets leaves none. On the last
//   attempt the same race gives a job answered failed that arrived whole.
// - lost in the accept queue: the printer switched off while a connection waited in
//   its accept queue; its kernel had acknowledged the bytes, then dropped them.
//
// The seed fixes the job sizes and the printer's choices in the order of its
// connections; the interleaving of connections is the machine's. Everything runs on
// 127.0.0.1 and stops by itself.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bench_support.hpp"
#include "bridge/common/base64.hpp"
#include "bridge/common/json.hpp"
#include "bridge/server/handle.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr const char* code = "LOAD2345";
constexpr unsigned server_threads = 2;
constexpr double idle_goal_kib = 32;
// Jobs start only within this time; a started job always gets its reply awaited.
constexpr auto start_window = 120s;
// Far longer than the slowest job can take (three attempts of 3 s + 10 s, 4 s of
// pauses): past it a job without a reply counts as unanswered.
constexpr auto give_up = start_window + 120s;

struct Options {
  std::uint64_t seed = 0;
  int connections = 10'000;
  int senders = 64;
  int jobs = 3'000;
};

// ---------------------------------------------------------------- job bytes

// "JOB iiiiiiii llllllll\n", payload, "END iiiiiiii\n": ids and lengths in decimal.
constexpr std::size_t header_size = 22;
constexpr std::size_t trailer_size = 13;
constexpr std::size_t max_payload = bridge::server::max_print_bytes - header_size - trailer_size;

std::uint8_t payload_byte(std::uint32_t id, std::size_t i) {
  return static_cast<std::uint8_t>((id * 2654435761u >> 13) + i * 31 + (i >> 8) * 7);
}

std::vector<std::uint8_t> job_bytes(std::uint32_t id, std::size_t payload) {
  char header[header_size + 1];
  std::snprintf(header, sizeof header, "JOB %08u %08zu\n", id, payload);
  char trailer[trailer_size + 1];
  std::snprintf(trailer, sizeof trailer, "END %08u\n", id);
  std::vector<std::uint8_t> bytes(header, header + header_size);
  bytes.reserve(header_size + payload + trailer_size);
  for (std::size_t i = 0; i < payload; ++i) bytes.push_back(payload_byte(id, i));
  bytes.insert(bytes.end(), trailer, trailer + trailer_size);
  return bytes;
}

// Checks a printer connection's bytes as they arrive against the job its header
// names.
class CopyChecker {
 public:
  // Takes bytes up to `limit` in all; returns how many of `chunk` it took.
  std::size_t feed(const std::uint8_t* chunk, std::size_t n, std::size_t limit) {
    const std::size_t take = std::min(n, limit > got_ ? limit - got_ : 0);
    for (std::size_t k = 0; k < take; ++k) accept(chunk[k]);
    return take;
  }
  std::size_t got() const { return got_; }
  bool corrupt() const { return corrupt_; }
  std::optional<std::uint32_t> id() const { return id_; }
  std::optional<std::size_t> total() const {
    if (!id_) return std::nullopt;
    return header_size + payload_ + trailer_size;
  }
  bool whole() const { return !corrupt_ && total() && got_ == *total(); }

 private:
  void accept(std::uint8_t b) {
    const std::size_t at = got_++;
    if (corrupt_) return;
    if (at < header_size) {
      header_[at] = static_cast<char>(b);
      if (at + 1 == header_size) read_header();
      return;
    }
    const std::size_t p = at - header_size;
    if (p < payload_) {
      if (b != payload_byte(*id_, p)) corrupt_ = true;
      return;
    }
    const std::size_t t = p - payload_;
    if (t >= trailer_size) {
      corrupt_ = true;  // bytes after the trailer
      return;
    }
    char trailer[trailer_size + 1];
    std::snprintf(trailer, sizeof trailer, "END %08u\n", *id_);
    if (static_cast<char>(b) != trailer[t]) corrupt_ = true;
  }
  void read_header() {
    unsigned id = 0;
    std::size_t payload = 0;
    char end = 0;
    if (std::sscanf(header_, "JOB %8u %8zu%c", &id, &payload, &end) != 3 || end != '\n' || payload > max_payload) {
      corrupt_ = true;
      return;
    }
    id_ = id;
    payload_ = payload;
  }

  char header_[header_size + 1] = {};
  std::size_t got_ = 0;
  std::size_t payload_ = 0;
  std::optional<std::uint32_t> id_;
  bool corrupt_ = false;
};

// ---------------------------------------------------------------- the printer

enum class Ending {
  eof,               // the sender half-closed: everything it sent was taken
  cut,               // the printer's link dropped part way: it kept what its stack had taken, then reset
  reset_after_whole, // the printer reset the connection right after the whole job
  failed,            // the connection failed on the sender's side
};

struct Copy {
  std::optional<std::uint32_t> id;
  std::size_t got = 0;
  bool whole = false;
  bool corrupt = false;
  Ending ending = Ending::eof;
};

struct PrinterCounts {
  std::size_t connections = 0, switch_offs = 0, busy = 0, cuts = 0, resets_after_whole = 0, stalls = 0, long_stalls = 0;
};

// A network printer on 127.0.0.1 that keeps what it receives, per connection, and
// injects faults at random. It runs on a thread of its own.
class CapturingPrinter {
 public:
  CapturingPrinter(std::uint16_t port, std::uint64_t seed) : port_(port), random_(seed), acceptor_(io_) {}

  bool start() {
    if (!open()) return false;
    asio::co_spawn(io_, switching(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }
  // Injects no more faults, waits (up to `limit`) until nothing has been received
  // for `quiet` (a connection held in the accept queue while busy comes in late),
  // then stops.
  void stop(std::chrono::milliseconds limit = 0ms, std::chrono::milliseconds quiet = 0ms) {
    closing_ = true;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && (receiving_.load() > 0 || Clock::now() - last_seen() < quiet)) {
      std::this_thread::sleep_for(50ms);
    }
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ~CapturingPrinter() { stop(); }

  // Only after stop().
  const std::vector<Copy>& copies() const { return copies_; }
  const PrinterCounts& counts() const { return counts_; }
  // When the printer switched off (a connection waiting in its accept queue at that
  // moment was reset by the kernel, bytes and all) or was busy (a connection whose
  // handshake the kernel completed may wait in vain).
  const std::vector<std::pair<Clock::time_point, Clock::time_point>>& queue_faults() const { return queue_faults_; }

 private:
  bool open() {
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    // A small window, as a printer has: a large job then waits on the printer's
    // reading instead of sitting whole in the kernel, so a long stall times out.
    if (!ec) acceptor_.set_option(asio::socket_base::receive_buffer_size(64 * 1024), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "printer: cannot listen on 127.0.0.1:%u: %s\n", port_, ec.message().c_str());
      return false;
    }
    asio::co_spawn(io_, accepting(), asio::detached);
    return true;
  }

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Now and then off for a moment, so that connections are refused; or busy for
  // longer than the server's 3 s connect limit: it accepts nothing and its accept
  // queue holds one connection, so further connection requests go unanswered.
  asio::awaitable<void> switching() {
    asio::steady_timer timer(io_);
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(uniform(1000, 4000)));
      co_await timer.async_wait(no_throw);
      boost::system::error_code ignored;
      if (closing_) co_return;
      if (uniform(0, 3) == 0) {
        ++counts_.busy;
        const auto busy_from = Clock::now();
        acceptor_.cancel(ignored);
        ::listen(acceptor_.native_handle(), 0);
        timer.expires_after(std::chrono::milliseconds(uniform(3500, 5000)));
        co_await timer.async_wait(no_throw);
        ::listen(acceptor_.native_handle(), asio::socket_base::max_listen_connections);
        queue_faults_.push_back({busy_from, Clock::now()});
        asio::co_spawn(io_, accepting(), asio::detached);
        continue;
      }
      queue_faults_.push_back({Clock::now(), Clock::now()});
      acceptor_.close(ignored);
      ++counts_.switch_offs;
      timer.expires_after(std::chrono::milliseconds(uniform(100, 800)));
      co_await timer.async_wait(no_throw);
      if (!open()) co_return;
    }
  }

  asio::awaitable<void> accepting() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(no_throw);
      // Aborted: switched off, or busy (accepting starts again afterwards).
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;
      ++counts_.connections;
      last_seen_ = Clock::now().time_since_epoch().count();
      asio::co_spawn(io_, receive(std::move(socket)), asio::detached);
    }
  }

  enum class Fault { none, cut, reset_after_whole, stall, long_stall };

  Fault pick() {
    const int roll = uniform(0, 999);
    if (roll < 50) return Fault::cut;
    if (roll < 100) return Fault::reset_after_whole;
    if (roll < 180) return Fault::stall;
    if (roll < 260) return Fault::long_stall;  // only stalls on jobs of 1 MiB and more
    return Fault::none;
  }

  // A printer whose link drops keeps what its network stack has already taken in
  // and acknowledged: whatever waits in its receive buffer when the link goes.
  static void take_buffered(tcp::socket& socket, CopyChecker& checker, std::vector<std::uint8_t>& buffer) {
    for (;;) {
      const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nothing more for now, or the sender's half-close
      checker.feed(buffer.data(), static_cast<std::size_t>(n), SIZE_MAX);
    }
  }

  static void reset(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> receive(tcp::socket socket) {
    ++receiving_;
    const Fault fault = pick();
    asio::steady_timer timer(io_);
    if (fault == Fault::stall) {
      ++counts_.stalls;
      timer.expires_after(std::chrono::milliseconds(uniform(100, 1500)));
      co_await timer.async_wait(no_throw);
    }
    CopyChecker checker;
    Copy copy;
    std::size_t limit = SIZE_MAX;
    bool limit_set = false;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), no_throw);
      std::size_t used = 0;
      if (!limit_set) used = checker.feed(buffer.data(), n, header_size);
      if (!limit_set && checker.got() >= header_size) {
        // The header names the job and its length: now the point of a fault is known.
        limit_set = true;
        const std::size_t total = checker.total().value_or(SIZE_MAX);
        if (fault == Fault::cut && checker.total()) {
          limit = static_cast<std::size_t>(uniform(0, static_cast<int>(total) - 1));
        }
        if (fault == Fault::reset_after_whole) limit = total;
        if (fault == Fault::long_stall && checker.total() && total >= (1u << 20)) {
          // Longer than the server's 10 s write limit: a job that does not fit in
          // the network buffers times out and is tried again.
          ++counts_.long_stalls;
          timer.expires_after(11s);
          co_await timer.async_wait(no_throw);
        }
      }
      // A cut keeps everything read, the end of this chunk included: those bytes had
      // reached the printer's stack, which acknowledged them.
      checker.feed(buffer.data() + used, n - used, fault == Fault::cut ? SIZE_MAX : limit);
      if (limit_set && checker.got() >= limit && (fault == Fault::cut || fault == Fault::reset_after_whole)) {
        if (fault == Fault::cut) take_buffered(socket, checker, buffer);
        copy.ending = fault == Fault::cut ? Ending::cut : Ending::reset_after_whole;
        ++(fault == Fault::cut ? counts_.cuts : counts_.resets_after_whole);
        reset(socket);
        break;
      }
      if (ec) {
        copy.ending = ec == asio::error::eof ? Ending::eof : Ending::failed;
        break;
      }
    }
    copy.id = checker.id();
    copy.got = checker.got();
    copy.whole = checker.whole();
    copy.corrupt = checker.corrupt() || (!checker.id() && checker.got() > 0);
    copies_.push_back(copy);
    --receiving_;
  }

  std::uint16_t port_;
  std::mt19937_64 random_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<Copy> copies_;
  PrinterCounts counts_;
  Clock::time_point last_seen() const { return Clock::time_point(Clock::duration(last_seen_.load())); }

  std::vector<std::pair<Clock::time_point, Clock::time_point>> queue_faults_;
  std::atomic<int> receiving_{0};
  std::atomic<Clock::rep> last_seen_{0};
  std::atomic<bool> closing_{false};
};

// A free port on 127.0.0.1 for the printer, known before the server's child is
// forked (the child must not hold the printer's listener open).
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// ---------------------------------------------------------------- the clients

using Stream = websocket::stream<tcp::socket>;

struct Job {
  std::uint32_t id = 0;
  std::size_t payload = 0;
  int replies = 0;
  std::string reply;
  Clock::time_point sent, answered;
};

asio::awaitable<void> open_paired(std::uint16_t port, std::vector<std::unique_ptr<Stream>>& open, int& next, int total,
                                  int& failures) {
  auto executor = co_await asio::this_coro::executor;
  while (next++ < total) {
    auto ws = std::make_unique<Stream>(executor);
    auto [cec] = co_await ws->next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                         no_throw);
    if (!cec) {
      auto [hec] = co_await ws->async_handshake("127.0.0.1", std::string("/?token=") + code, no_throw);
      if (!hec) {
        ws->text(true);
        open.push_back(std::move(ws));
        continue;
      }
    }
    ++failures;
  }
}

asio::awaitable<void> send_jobs(Stream& ws, std::vector<Job>& jobs, std::size_t& next, Clock::time_point stop_starting) {
  while (next < jobs.size() && Clock::now() < stop_starting) {
    Job& job = jobs[next++];
    const auto bytes = job_bytes(job.id, job.payload);
    const std::string message =
        R"({"type":"print","role":"receipt","data":")" + bridge::base64::encode(bytes) + R"("})";
    job.sent = Clock::now();
    auto [wec, wn] = co_await ws.async_write(asio::buffer(message), no_throw);
    if (wec) co_return;
    beast::flat_buffer reply;
    auto [rec, rn] = co_await ws.async_read(reply, no_throw);
    if (rec) co_return;
    ++job.replies;
    job.reply = beast::buffers_to_string(reply.data());
    job.answered = Clock::now();
  }
}

// One status job on each connection: a print reply sent twice would be read here
// instead, and a connection the server dropped does not answer.
asio::awaitable<void> ask_status(std::vector<std::unique_ptr<Stream>>& open, std::size_t& next, int& answered) {
  const std::string status = R"({"type":"status"})";
  while (next < open.size()) {
    Stream& ws = *open[next++];
    auto [wec, wn] = co_await ws.async_write(asio::buffer(status), no_throw);
    if (wec) continue;
    beast::flat_buffer reply;
    auto [rec, rn] = co_await ws.async_read(reply, no_throw);
    if (rec) continue;
    const auto value = bridge::json::Value::parse(beast::buffers_to_string(reply.data()), nullptr, false);
    if (value.is_object() && value.contains("printers") && value.value("ok", false)) ++answered;
  }
}

void run_until(asio::io_context& io, Clock::time_point deadline) {
  io.restart();
  io.run_until(deadline);
}

// ---------------------------------------------------------------- the tally

struct Tally {
  std::size_t ok = 0, failed = 0, unanswered = 0, odd_replies = 0;
  std::map<std::uint32_t, std::size_t> ok_by_attempts;
  std::map<std::string, std::size_t> failed_by_error;
  // Answered ok and arrived whole exactly once: the promise kept.
  std::size_t exactly_once = 0;
  // Violations: answered ok but no whole copy, or whole more than once; broken bytes.
  std::size_t ok_not_whole = 0, twice = 0, corrupt = 0, strangers = 0;
  // Counted apart, see the top of the file.
  std::size_t dropped_in_queue = 0;     // ok, no byte at the printer, switched off meanwhile
  std::size_t twice_after_reset = 0;    // ok, whole twice, the earlier copy ended by the printer's reset
  // Not promises of the server, shown for the record.
  std::size_t failed_but_whole = 0;     // answered failed, yet a whole copy arrived
  std::size_t partial_copies = 0;       // copies of attempts that were cut or timed out
  std::vector<std::uint32_t> suspects;  // the jobs of the violations above
};

const char* ending_name(Ending ending) {
  switch (ending) {
    case Ending::eof: return "end of data";
    case Ending::cut: return "cut";
    case Ending::reset_after_whole: return "reset after whole";
    case Ending::failed: return "failed";
  }
  return "?";
}

// What the printer saw of a job that broke a promise, for whoever looks into it.
void describe(const Job& job, const CapturingPrinter& printer) {
  using ms = std::chrono::milliseconds;
  std::printf("  job %u: %zu bytes of payload, reply %s after %lld ms\n", job.id, job.payload, job.reply.c_str(),
              static_cast<long long>(std::chrono::duration_cast<ms>(job.answered - job.sent).count()));
  for (const auto& copy : printer.copies()) {
    if (copy.id != job.id) continue;
    std::printf("    copy: %zu bytes, %s, %s\n", copy.got, copy.whole ? "whole" : "not whole", ending_name(copy.ending));
  }
}

bool overlaps_queue_fault(const Job& job, const CapturingPrinter& printer) {
  const auto& faults = printer.queue_faults();
  return std::any_of(faults.begin(), faults.end(),
                     [&](const auto& f) { return f.first <= job.answered && f.second >= job.sent; });
}

Tally tally(const std::vector<Job>& jobs, const CapturingPrinter& printer) {
  struct PerJob {
    std::size_t whole = 0, whole_then_reset = 0, seen = 0;
  };
  std::map<std::uint32_t, PerJob> per_job;
  Tally t;
  for (const auto& copy : printer.copies()) {
    if (copy.got == 0 && !copy.id) continue;  // a connection that carried nothing
    if (copy.corrupt || !copy.id) {
      ++t.corrupt;
      continue;
    }
    if (*copy.id >= jobs.size()) {
      ++t.strangers;
      continue;
    }
    auto& p = per_job[*copy.id];
    ++p.seen;
    if (copy.whole) {
      ++p.whole;
      if (copy.ending == Ending::reset_after_whole || copy.ending == Ending::cut) ++p.whole_then_reset;
    } else {
      ++t.partial_copies;
    }
  }
  for (const auto& job : jobs) {
    if (job.replies == 0) {
      if (job.sent != Clock::time_point{}) ++t.unanswered;
      continue;
    }
    const auto reply = bridge::json::Value::parse(job.reply, nullptr, false);
    const PerJob p = per_job.contains(job.id) ? per_job.at(job.id) : PerJob{};
    if (reply.is_object() && reply.value("ok", false) == true && reply.contains("attempts") &&
        reply["attempts"].is_number_unsigned() && reply.size() == 2) {
      ++t.ok;
      ++t.ok_by_attempts[reply["attempts"].get<std::uint32_t>()];
      if (p.whole == 1) {
        ++t.exactly_once;
      } else if (p.whole == 0 && p.seen == 0 && overlaps_queue_fault(job, printer)) {
        ++t.dropped_in_queue;
      } else if (p.whole == 0) {
        ++t.ok_not_whole;
        t.suspects.push_back(job.id);
      } else if (p.whole - 1 <= p.whole_then_reset) {
        ++t.twice_after_reset;
        t.suspects.push_back(job.id);
      } else {
        ++t.twice;
        t.suspects.push_back(job.id);
      }
    } else if (reply.is_object() && reply.value("ok", true) == false && reply.contains("error") &&
               reply["error"].is_string() && reply.size() == 2) {
      ++t.failed;
      ++t.failed_by_error[reply["error"].get<std::string>()];
      if (p.whole > 0) ++t.failed_but_whole;
    } else {
      ++t.odd_replies;
    }
  }
  return t;
}

// ---------------------------------------------------------------- the run

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  options.seed = std::random_device{}();
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return std::nullopt;
    const std::string name = argv[i];
    const long long value = std::atoll(argv[i + 1]);
    if (name == "--seed") {
      options.seed = static_cast<std::uint64_t>(std::strtoull(argv[i + 1], nullptr, 10));
    } else if (name == "--connections" && value > 0) {
      options.connections = static_cast<int>(value);
    } else if (name == "--senders" && value > 0) {
      options.senders = static_cast<int>(value);
    } else if (name == "--jobs" && value > 0) {
      options.jobs = static_cast<int>(value);
    } else {
      return std::nullopt;
    }
  }
  options.senders = std::min(options.senders, options.connections);
  return options;
}

std::vector<Job> make_jobs(const Options& options) {
  std::mt19937_64 random(options.seed ^ 0x9e3779b97f4a7c15ull);
  auto between = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  std::vector<Job> jobs(static_cast<std::size_t>(options.jobs));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].id = static_cast<std::uint32_t>(i);
    const auto roll = between(0, 99);
    // Mostly receipts, some pictures, a few of the largest jobs the server takes.
    jobs[i].payload = roll < 85 ? between(100, 4000) : roll < 97 ? between(16 << 10, 256 << 10)
                                                                  : between(1 << 20, max_payload);
  }
  return jobs;
}

int run(const Options& options) {
  bench::raise_descriptor_limit();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("seed %llu (--seed %llu replays the job sizes and the printer's choices)\n",
              static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(options.seed));
  if (limit.rlim_cur < static_cast<rlim_t>(options.connections) + 200) {
    std::printf("descriptor limit %llu is too low for %d connections (see ulimit -Hn)\n",
                static_cast<unsigned long long>(limit.rlim_cur), options.connections);
    return 1;
  }

  const std::uint16_t printer_port = free_port();
  bridge::config::BridgeConfig config;
  config.token = code;
  config.printers = {{"receipt", "Capture", {bridge::config::PrinterKind::Network{"127.0.0.1", printer_port}}}};
  std::uint16_t port = 0;
  const pid_t child = bench::start_server_child(port, std::move(config), server_threads);
  if (child < 0) return 1;
  struct Reap {
    pid_t child;
    ~Reap() {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
  } reap{child};

  asio::io_context io;
  std::vector<std::unique_ptr<Stream>> open;
  int next = 0, refused = 0;

  // One connection first, so that the server's lazily made parts exist.
  asio::co_spawn(io, open_paired(port, open, next, 1, refused), asio::detached);
  run_until(io, Clock::now() + 30s);
  std::this_thread::sleep_for(500ms);
  const long before = bench::status_kib(child);
  next = 0;
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(io, open_paired(port, open, next, options.connections - 1, refused), asio::detached);
  }
  run_until(io, Clock::now() + 120s);
  std::this_thread::sleep_for(2s);
  const long idle = bench::status_kib(child);
  const int connected = static_cast<int>(open.size());
  const double per_idle =
      connected > 1 ? static_cast<double>(idle - before) / static_cast<double>(connected - 1) : 0.0;

  CapturingPrinter printer(printer_port, options.seed);
  if (!printer.start()) return 1;

  std::vector<Job> jobs = make_jobs(options);
  std::size_t next_job = 0;
  const auto begin = Clock::now();
  const int senders = std::min(options.senders, connected);
  for (int i = 0; i < senders; ++i) {
    asio::co_spawn(io, send_jobs(*open[static_cast<std::size_t>(i)], jobs, next_job, begin + start_window),
                   asio::detached);
  }
  run_until(io, begin + give_up);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  // Let the printer take what is still on its way, then read its capture.
  std::this_thread::sleep_for(500ms);
  printer.stop(60s, 8s);

  std::size_t next_status = 0;
  int answered = 0;
  for (int i = 0; i < 64; ++i) asio::co_spawn(io, ask_status(open, next_status, answered), asio::detached);
  run_until(io, Clock::now() + 60s);
  const long after = bench::status_kib(child);

  const Tally t = tally(jobs, printer);
  const auto& c = printer.counts();
  const std::size_t started = static_cast<std::size_t>(
      std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.sent != Clock::time_point{}; }));

  // With few connections the server's own start-up noise outweighs them.
  const bool judge_memory = options.connections >= 1000;
  std::printf("connections: %d paired (refused %d), %d of them sending\n", connected, refused, senders);
  std::printf("memory per idle connection: %.1f KiB (server resident %ld KiB with one connection, %ld KiB with %d; "
              "goal < %.0f KiB%s); %ld KiB after the jobs\n",
              per_idle, before, idle, connected, idle_goal_kib, judge_memory ? "" : ", judged from 1,000 on", after);
  std::printf("jobs: %zu of %d sent in %.1f s; ok %zu, failed %zu, unanswered %zu, odd replies %zu\n", started,
              options.jobs, seconds, t.ok, t.failed, t.unanswered, t.odd_replies);
  std::printf("  ok by attempts:");
  for (const auto& [attempts, n] : t.ok_by_attempts) std::printf(" %u: %zu", attempts, n);
  std::printf("\n  failed by error:");
  for (const auto& [error, n] : t.failed_by_error) std::printf(" %s: %zu", error.c_str(), n);
  std::printf("%s\n", t.failed_by_error.empty() ? " none" : "");
  std::printf("printer: %zu connections; faults: %zu switch-offs, %zu busy, %zu cut, %zu reset after the whole job, %zu "
              "stalls, %zu long stalls\n",
              c.connections, c.switch_offs, c.busy, c.cuts, c.resets_after_whole, c.stalls, c.long_stalls);
  std::printf("answered ok and arrived whole exactly once: %zu; ok but not whole %zu, ok and whole twice %zu, "
              "corrupt copies %zu, unknown ids %zu\n",
              t.exactly_once, t.ok_not_whole, t.twice, t.corrupt, t.strangers);
  std::printf("counted apart: ok, whole twice after the printer reset the first whole copy: %zu; ok, lost in the "
              "printer's accept queue when it switched off: %zu\n",
              t.twice_after_reset, t.dropped_in_queue);
  std::printf("answered failed, yet arrived whole: %zu; partial copies at the printer: %zu\n", t.failed_but_whole,
              t.partial_copies);
  std::printf("status after the load: %d of %d connections answered\n", answered, connected);

  bool violated = false;
  auto violation = [&](bool bad, const char* what) {
    if (bad) std::printf("VIOLATION: %s\n", what);
    violated = violated || bad;
  };
  for (const auto id : t.suspects) describe(jobs[id], printer);
  violation(connected != options.connections, "not every connection was paired");
  violation(judge_memory && per_idle >= idle_goal_kib, "memory per idle connection over the goal");
  violation(t.unanswered > 0 || t.odd_replies > 0, "a job without exactly one print reply");
  violation(t.ok_not_whole > 0, "a job answered ok never arrived whole");
  violation(t.twice > 0, "a job answered ok arrived whole more than once");
  violation(t.corrupt > 0 || t.strangers > 0, "corrupt bytes at the printer");
  violation(answered != connected, "a connection did not answer after the load");
  return violated ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto options = read_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: load_bench [--seed N] [--connections N] [--senders N] [--jobs N]\n");
    return 2;
  }
  return run(*options);
}

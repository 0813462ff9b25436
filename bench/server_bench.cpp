// Job server benchmark.
//
//   server_bench           print round trips with 1 and 64 paired connections, for
//                          1 KiB and 2 MiB jobs, beside the floor: the same client
//                          against a bare WebSocket echo that makes one TCP
//                          connection per message to the same printer
//   server_bench --idle    memory of the server per idle paired connection (10,000)
//   server_bench --large   memory of the server at the peak and after the replies
//                          when eight connections each send a 16 MiB message of
//                          millions of tiny values at once
//
// Everything runs on 127.0.0.1.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bench_support.hpp"
#include "bridge/common/base64.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/server/serve.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::raise_descriptor_limit;
using bench::status_kib;

// Each operation awaited with this returns its error code in a tuple instead of throwing, so every
// step below checks the code itself and a failed connection ends only its own coroutine.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// The token the server child is configured with; every client sends it in the handshake query
// "/?token=", so a mismatch would fail each handshake.
constexpr const char* code = "BENCH234";
// Shared by the floor's io_context and the job server child, so both sides of each comparison run
// on the same number of threads.
constexpr unsigned server_threads = 2;

// ---------------------------------------------------------------- printer sink

// A network printer that takes everything and throws it away.
class Sink {
 public:
  // Port 0 lets the system pick a free loopback port, which port() reads back; the accept
  // coroutine is queued before the thread starts running io_.
  Sink() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return on the thread; coroutines still pending are destroyed with io_ after
  // the join.
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // An accept error only retries; each accepted socket gets its own drain coroutine, so several
  // printer connections are read at once.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(no_throw);
      if (ec) continue;
      asio::co_spawn(io_, drain(std::move(socket)), asio::detached);
    }
  }
  // Reads into a 256 KiB buffer and discards the bytes until end of stream or any error; the
  // socket closes when the coroutine frame goes.
  static asio::awaitable<void> drain(tcp::socket socket) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), no_throw);
      if (ec) break;
    }
  }

  // io_ is declared first so it is built before acceptor_, whose initializer needs it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---------------------------------------------------------------- the floor

// A bare WebSocket echo: per message one TCP connection to the printer carrying as
// many bytes as the print job holds, then a short text reply.
class Floor {
 public:
  // data_bytes_ caps how many bytes of each message are forwarded, so the printer gets as many
  // bytes as the raw job and not its base64 text.
  Floor(std::uint16_t sink_port, std::size_t data_bytes)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        sink_(asio::ip::address_v4::loopback(), sink_port),
        data_bytes_(data_bytes) {
    asio::co_spawn(io_, accept(), asio::detached);
    // Several threads run the one io_context, which is why each session gets a strand.
    for (unsigned i = 0; i < server_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Floor() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Every session runs on a strand of its own, so the steps of one session never run at the same
  // time on two threads.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(no_throw);
      if (ec) continue;
      asio::co_spawn(asio::make_strand(io_), session(std::move(socket)), asio::detached);
    }
  }
  // Per message: read it whole, open a fresh connection to the sink, write the capped bytes, end
  // and close that connection, then send the fixed reply; any error ends the whole session.
  asio::awaitable<void> session(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(no_throw);
    if (aec) co_return;
    // The exact text the client compares each reply against.
    const std::string reply = R"({"attempts":1,"ok":true})";
    for (;;) {
      beast::flat_buffer message;
      auto [rec, rn] = co_await ws.async_read(message, no_throw);
      if (rec) co_return;
      // Made on the session's strand executor, so its completions stay serialized with the
      // session.
      tcp::socket printer(co_await asio::this_coro::executor);
      auto [cec] = co_await printer.async_connect(sink_, no_throw);
      if (cec) co_return;
      // For a 1 KiB job the message is 1,368 base64 characters plus the JSON around them, so n =
      // min(1024, about 1,410) = 1024.
      const auto n = std::min(data_bytes_, message.size());
      auto [wec, wn] = co_await asio::async_write(printer, asio::buffer(message.data().data(), n), no_throw);
      if (wec) co_return;
      boost::system::error_code ignored;
      // Ending the send side before the close tells the sink the job is complete; errors here are
      // ignored since the reply goes out either way.
      printer.shutdown(tcp::socket::shutdown_send, ignored);
      printer.close(ignored);
      ws.text(true);
      auto [sec, sn] = co_await ws.async_write(asio::buffer(reply), no_throw);
      if (sec) co_return;
    }
  }

  // The concurrency hint matches the number of threads started in the constructor.
  asio::io_context io_{static_cast<int>(server_threads)};
  tcp::acceptor acceptor_;
  tcp::endpoint sink_;
  std::size_t data_bytes_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- the job server

// A server in a child process of its own, so that its memory is measured alone. The
// child's id (or -1), its port in `port`. With a sink port, its "receipt" printer is
// that sink.
pid_t start_server_child(std::uint16_t& port, std::uint16_t sink_port = 0) {
  bridge::config::BridgeConfig config;
  config.token = code;
  // Only the throughput mode passes a sink; the idle and large modes run a server with no printers
  // at all.
  if (sink_port != 0) {
    // The role "receipt" is the one job_message puts in every print job.
    config.printers = {{"receipt", "Sink", {bridge::config::PrinterKind::Network{"127.0.0.1", sink_port}}}};
  }
  // Returns the child's id or -1 and writes the chosen port into `port`.
  return bench::start_server_child(port, std::move(config), server_threads);
}

// The numbers of a process summed over its threads: context switches (voluntary
// and not) of the threads alive now, and CPU time of all of them so far.
struct ProcessCounters {
  long switches = 0;
  double cpu_seconds = 0;
};

// Switches come from each live thread's status file, CPU time from the process stat file, whose
// utime and stime cover the whole process.
ProcessCounters counters_of(pid_t pid) {
  ProcessCounters out;
  const std::string base = "/proc/" + std::to_string(pid);
  for (const auto& task : std::filesystem::directory_iterator(base + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        // stol skips the spaces after the colon.
        out.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': utime and stime are
  // the 12th and 13th of them.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // Stops after field 13, or earlier if the stream runs out; only fields 12 and 13 are added.
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  // Ticks become seconds through the clock tick rate: 250 ticks at 100 per second give 2.5 s.
  out.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return out;
}

// The job server in a child process, so that its threads are counted alone.
class Server {
 public:
  // port_ is declared before pid_, so it is already 0 when start_server_child writes the real port
  // into it.
  explicit Server(std::uint16_t sink_port) : pid_(start_server_child(port_, sink_port)) {
    // Throwing here means the destructor never runs with a negative id.
    if (pid_ < 0) throw std::runtime_error("the server did not start");
  }
  // SIGTERM, then waitpid reaps the child so no zombie is left.
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_;
};

// ---------------------------------------------------------------- the client

struct Run {
  std::vector<double> micros;  // one round trip per job
  // From the end of the warm-up to when the last client finished, so it includes the final round
  // trips that overrun the end time.
  double seconds = 0;
  // Connect, handshake and I/O errors, and replies other than the expected text.
  std::size_t failures = 0;
  std::size_t jobs = 0;  // with the warm-up
};

// One connection sending jobs back to back; an I/O error counts one failure and ends the client,
// while a wrong reply counts one and the loop goes on.
asio::awaitable<void> client(std::uint16_t port, const std::string& message, Clock::time_point warm,
                             Clock::time_point end, std::vector<double>& micros, std::size_t& failures, std::size_t& jobs) {
  websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), no_throw);
  if (cec) {
    ++failures;
    co_return;
  }
  auto [hec] = co_await ws.async_handshake("127.0.0.1", std::string("/?token=") + code, no_throw);
  if (hec) {
    ++failures;
    co_return;
  }
  ws.text(true);
  for (;;) {
    const auto start = Clock::now();
    // The end time is checked only before a job starts, so a job begun just before it still runs
    // to completion.
    if (start >= end) break;
    auto [wec, wn] = co_await ws.async_write(asio::buffer(message), no_throw);
    beast::flat_buffer reply;
    auto [rec, rn] = co_await ws.async_read(reply, no_throw);
    // Both results are checked together after the read returns.
    if (wec || rec) {
      ++failures;
      co_return;
    }
    const auto reply_text = beast::buffers_to_string(reply.data());
    if (reply_text != R"({"attempts":1,"ok":true})") ++failures;
    ++jobs;
    // Only jobs started after the warm-up are timed, in microseconds from before the write to
    // after the read.
    if (start >= warm) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  boost::system::error_code ignored;
  // Closes the TCP socket without a WebSocket close handshake.
  ws.next_layer().close(ignored);
}

// Each client writes only its own slot of the per-client vectors and runs on its own strand; two
// threads run the io_context until every client has returned.
Run measure(std::uint16_t port, const std::string& message, int connections, std::chrono::milliseconds length) {
  asio::io_context io;
  std::vector<std::vector<double>> per_client(connections);
  std::vector<std::size_t> failures(connections), jobs(connections);
  const auto begin = Clock::now();
  // 300 ms of warm-up whose jobs are counted in `jobs` but not timed.
  const auto warm = begin + 300ms;
  const auto end = warm + length;
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(asio::make_strand(io), client(port, message, warm, end, per_client[i], failures[i], jobs[i]),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - warm).count();
  for (int i = 0; i < connections; ++i) {
    run.micros.insert(run.micros.end(), per_client[i].begin(), per_client[i].end());
    run.failures += failures[i];
    run.jobs += jobs[i];
  }
  // Sorted so percentile can index directly.
  std::sort(run.micros.begin(), run.micros.end());
  return run;
}

// Index by truncation: with 1,000 samples and p = 0.99, 0.99 × 999 = 989.01 gives index 989.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

std::string job_message(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  // A fixed pattern, byte i being (i × 31 + 7) mod 256: 7, 38, 69, and so on, wrapping to 30 at i
  // = 9.
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return R"({"type":"print","role":"receipt","data":")" + bridge::base64::encode(data) + R"("})";
}

// One sink and one server child serve the whole mode; for each job size a Floor is built with that
// size's cap, and the server and the floor are measured one after the other so they never compete.
int throughput_mode() {
  Sink sink;
  Server server(sink.port());
  std::printf("print round trip (server on %u threads), each figure beside the floor and their ratio\n\n",
              server_threads);
  std::printf("%-8s %5s | %12s %12s %10s | %12s %12s %10s | %7s %7s %7s\n", "job", "conns", "p50 us", "p99 us",
              "jobs/s", "floor p50", "floor p99", "floor j/s", "p50 x", "p99 x", "j/s x");
  struct Size {
    const char* name;
    std::size_t bytes;
    std::chrono::milliseconds length;
  } sizes[] = {{"1 KiB", 1024, 3000ms}, {"2 MiB", 2 * 1024 * 1024, 4000ms}};
  bool all_ok = true;
  for (const auto& size : sizes) {
    const std::string message = job_message(size.bytes);
    Floor floor(sink.port(), size.bytes);
    for (int connections : {1, 64}) {
      // The counters are read around the server's run only, so their difference is the server's
      // own work for that run.
      const auto counted = counters_of(server.pid());
      const Run ours = measure(server.port(), message, connections, size.length);
      const auto spent = counters_of(server.pid());
      const Run base = measure(floor.port(), message, connections, size.length);
      // Rates count only timed jobs, divided by the seconds since the warm-up ended.
      const double ours_rate = static_cast<double>(ours.micros.size()) / ours.seconds;
      const double base_rate = static_cast<double>(base.micros.size()) / base.seconds;
      const double p50 = percentile(ours.micros, 0.5), p99 = percentile(ours.micros, 0.99);
      const double f50 = percentile(base.micros, 0.5), f99 = percentile(base.micros, 0.99);
      std::printf("%-8s %5d | %12.0f %12.0f %10.0f | %12.0f %12.0f %10.0f | %7.2f %7.2f %7.2f\n", size.name,
                  connections, p50, p99, ours_rate, f50, f99, base_rate, p50 / f50, p99 / f99, ours_rate / base_rate);
      // Per-job server figures are printed only for the single connection.
      if (connections == 1 && !ours.micros.empty()) {
        const auto jobs = static_cast<double>(ours.jobs);  // warm-up jobs too: the counters see them
        std::printf("  server per job: %.1f context switches, %.0f us CPU\n",
                    static_cast<double>(spent.switches - counted.switches) / jobs,
                    (spent.cpu_seconds - counted.cpu_seconds) * 1e6 / jobs);
      }
      // Any failure on either side makes the exit status 1.
      if (ours.failures || base.failures) {
        std::printf("  failures: server %zu, floor %zu\n", ours.failures, base.failures);
        all_ok = false;
      }
    }
  }
  // The goals are printed for the reader; the exit status depends only on failures.
  std::printf("\ngoals: 1 KiB on 1 connection p50 x <= 1.15 and j/s x >= 0.85; 1 KiB on 64 connections\n"
              "j/s x >= 0.95; 2 MiB on 1 connection p99 x <= 1.5; at most 4 context switches per job\n");
  return all_ok ? 0 : 1;
}

// ---------------------------------------------------------------- idle connections

asio::awaitable<void> idle_client(std::uint16_t port, std::vector<std::unique_ptr<websocket::stream<tcp::socket>>>& open,
                                  std::atomic<int>& next, int total, std::atomic<int>& failures) {
  // All workers share `next`; each fetch_add claims one slot until `total` is reached, and a
  // failed connect or handshake uses up its slot as well.
  auto executor = co_await asio::this_coro::executor;
  while (next.fetch_add(1) < total) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(executor);
    auto [cec] = co_await ws->next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                         no_throw);
    if (!cec) {
      auto [hec] = co_await ws->async_handshake("127.0.0.1", std::string("/?token=") + code, no_throw);
      if (!hec) {
        // The stream is kept in `open`, so the connection stays up; nothing ever reads or writes
        // on it.
        open.push_back(std::move(ws));
        continue;
      }
    }
    ++failures;
  }
}

// Counts the entries of /proc/PID/fd, one per open descriptor.
long descriptors_of(pid_t pid) {
  long count = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

int idle_mode() {
  constexpr int total = 10'000;
  // The benchmark itself holds as many sockets as the server does.
  raise_descriptor_limit();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("descriptor limit: %llu (each side needs %d and a few)\n", static_cast<unsigned long long>(limit.rlim_cur),
              total);
  std::uint16_t port_of_child = 0;

  // No sink port, so the server has no printers.
  const pid_t child = start_server_child(port_of_child);
  if (child < 0) return 1;
  const std::uint16_t port = port_of_child;

  // One connection first, so that the run time's lazily made parts exist.
  asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> open;
  std::atomic<int> next{0}, failures{0};
  asio::co_spawn(io, idle_client(port, open, next, 1, failures), asio::detached);
  io.run();
  // The pause lets the server settle before its baseline figures are read.
  std::this_thread::sleep_for(500ms);
  const long before = status_kib(child);
  const long descriptors_before = descriptors_of(child);

  // run() returned once its work ran out, so restart() is needed before it can run again.
  io.restart();
  next = 0;
  // Sixty-four workers share `total` slots; since the first connection is already in `open`, full
  // success leaves 10,001 streams.
  for (int i = 0; i < 64; ++i) asio::co_spawn(io, idle_client(port, open, next, total, failures), asio::detached);
  io.run();
  std::this_thread::sleep_for(2s);
  const long after = status_kib(child);

  // Minus the first connection: 10,001 streams give 10,000, which equals `total` for a zero exit
  // status.
  const int connected = static_cast<int>(open.size()) - 1;
  std::printf("idle paired connections: %d (failed %d)\n", connected, failures.load());
  std::printf("server resident memory: %ld KiB before, %ld KiB after\n", before, after);
  if (connected > 0) {
    // For example, 200,000 KiB of growth over 10,000 connections is 20.0 KiB each.
    std::printf("memory per connection: %.1f KiB (goal < 32 KiB)\n",
                static_cast<double>(after - before) / static_cast<double>(connected));
  }
  // All but the first connection go, as when a burst of pages has left; the server
  // has seen them all go when its descriptors are back to what they were.
  open.resize(1);
  // Waits at most 300 × 100 ms = 30 s for the descriptor count to drop back.
  for (int i = 0; i < 300 && descriptors_of(child) > descriptors_before; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  const long closed = status_kib(child);
  std::printf("server resident memory after they closed: %ld KiB, %.2fx before (goal <= 1.2x)\n", closed,
              static_cast<double>(closed) / static_cast<double>(before));
  // Closes the first connection too before the child is ended.
  open.clear();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return connected == total ? 0 : 1;
}

// ---------------------------------------------------------------- large messages

asio::awaitable<void> large_client(std::uint16_t port, const std::string& message, std::string& reply) {
  // Sends one message and reads one reply; `reply` stays empty after any failure.
  websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), no_throw);
  if (cec) co_return;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", std::string("/?token=") + code, no_throw);
  if (hec) co_return;
  ws.text(true);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(message), no_throw);
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws.async_read(buffer, no_throw);
  if (!wec && !rec) reply = beast::buffers_to_string(buffer.data());
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

int large_mode() {
  constexpr int connections = 8;
  std::uint16_t port = 0;
  const pid_t child = start_server_child(port);
  if (child < 0) return 1;
  // Read right after the start, before any client connects.
  const long idle = status_kib(child);

  // The largest message the server reads, made of millions of tiny values.
  std::string message = "[{}";
  while (message.size() + 4 < (16u << 20)) message += ",{}";
  // Pieces of 3 bytes are added until the size reaches 16,777,212, and the bracket makes
  // 16,777,213 bytes holding 5,592,404 objects.
  message += "]";

  // All eight clients run on one thread, but their coroutines interleave, so the eight messages
  // are in flight together.
  asio::io_context io;
  std::vector<std::string> replies(connections);
  for (int i = 0; i < connections; ++i) asio::co_spawn(io, large_client(port, message, replies[i]), asio::detached);
  io.run();
  std::this_thread::sleep_for(1s);

  // Only replies equal to this exact error text count, so an empty reply from a failed client
  // counts against the result.
  const int answered = static_cast<int>(
      std::count(replies.begin(), replies.end(), std::string(R"({"error":"bad_job","ok":false})")));
  std::printf("%d connections, one %zu-byte message each of [{},{},...]: %d answered \"bad_job\"\n", connections,
              message.size(), answered);
  // VmHWM is the kernel's peak resident figure since the child started.
  std::printf("server resident memory: %ld KiB idle, %ld KiB at the peak, %ld KiB after the replies\n", idle,
              status_kib(child, "VmHWM"), status_kib(child));
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return answered == connections ? 0 : 1;
}

}  // namespace

// With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the process;
// the first argument picks the mode and anything else runs the throughput mode.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "--idle") return idle_mode();
  if (argc > 1 && std::string(argv[1]) == "--large") return large_mode();
  return throughput_mode();
}

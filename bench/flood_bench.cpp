// Pages under a flood of unfinished request heads.
//
//   flood_bench [--connections N] [--sent BYTES] [--seconds S] [--threads T]
//               [--server-cpus C]
//
// A job server in a child process (T connection threads, 2 by default) takes N
// connections at once (15,000 by default) that each send the first BYTES bytes (50)
// of a request head and then nothing, made again as soon as the server closes one,
// from many addresses of 127.0.0.0/8. Meanwhile a page connects every 100 ms for S
// seconds (15) and sends its whole upgrade request. With --server-cpus C the server
// runs on the first C processors and the flood and pages on the others, as on a
// small till where other programs take the rest. Prints the pages upgraded, their
// waits, the flood's rate and the server's memory; exits 1 when a page failed or
// waited 2 s or more.
//
// Everything runs on 127.0.0.1 and 127.1.0.0/16.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "support/head_flood.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;

void run_on_processors(int from, int to) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = from; cpu < to; ++cpu) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, long> options = {
      {"--connections", 15'000}, {"--sent", 50}, {"--seconds", 15}, {"--threads", 2}, {"--server-cpus", 0}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!options.contains(argv[i])) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
    options[argv[i]] = std::atol(argv[i + 1]);
  }
  bench::raise_descriptor_limit();
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  const int server_cpus = static_cast<int>(options["--server-cpus"]);
  if (server_cpus > 0) run_on_processors(0, server_cpus);  // inherited by the child

  auto config = bridge::config::BridgeConfig{};
  config.token = "ABCD2345";
  std::uint16_t port = 0;
  const pid_t server =
      bench::start_server_child(port, std::move(config), static_cast<unsigned>(options["--threads"]));
  if (server < 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 2;
  }
  if (server_cpus > 0 && server_cpus < processors) run_on_processors(server_cpus, processors);
  const long start_kib = bench::status_kib(server);

  const std::string head = testing_support::upgrade_request(port, "/?token=WRONG", std::nullopt);
  const auto sent = static_cast<std::size_t>(options["--sent"]);
  std::string unfinished = head.substr(0, head.size() - 2);
  if (unfinished.size() < sent) unfinished += "Cookie: c=" + std::string(sent - unfinished.size(), 'x');
  unfinished.resize(sent);

  std::vector<testing_support::PageVisit> visits;
  std::uint64_t made = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    testing_support::HeadFlood flood(port, static_cast<std::size_t>(options["--connections"]), unfinished);
    std::this_thread::sleep_for(1s);  // under way
    visits = testing_support::visit_pages(port, "/?token=ABCD2345", static_cast<int>(options["--seconds"] * 10), 100ms,
                                          10s);
    made = flood.made();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak_kib = bench::status_kib(server, "VmHWM") - start_kib;
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);

  int upgraded = 0;
  std::chrono::milliseconds longest{}, longest_connect{};
  std::map<std::string, int> failures;
  for (const auto& visit : visits) {
    upgraded += visit.upgraded;
    longest = std::max(longest, visit.waited);
    longest_connect = std::max(longest_connect, visit.connected);
    if (!visit.upgraded) ++failures[visit.failure.substr(0, 60)];
  }
  std::printf("pages upgraded: %d of %zu, longest wait %lld ms (connecting: %lld ms)\n", upgraded, visits.size(),
              static_cast<long long>(longest.count()), static_cast<long long>(longest_connect.count()));
  for (const auto& [failure, count] : failures) std::printf("  %4d %s\n", count, failure.c_str());
  std::printf("flood: %.0f connections a second\n", static_cast<double>(made) / seconds);
  std::printf("server memory: peak %ld MiB above the start\n", peak_kib / 1024);
  return upgraded == static_cast<int>(visits.size()) && longest < 2s ? 0 : 1;
}

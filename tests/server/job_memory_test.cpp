// How much memory reading a large job message takes at its peak, and how much large
// jobs leave behind, measured in a child process of its own so that nothing else the
// tests do counts.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/runtime/runtime.hpp"
#include "bridge/server/handle.hpp"
#include "bridge/server/job.hpp"
#include "server_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

using bridge::json::Value;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

struct Peak {
  long growth_kib = 0;  // of the resident size, beyond what it was at the start
  long rest_kib = -1;   // the same where `work` called note_rest(), if it did
  long noted = -1;      // what `work` gave note(), if it did
  bool ok = false;      // what `work` said of its result
};

// In the child: the resident size when it started, its growth at rest, and a figure
// of the work's own.
long start_kib = 0;
long rest_kib = -1;
long noted = -1;

void note(long figure) { noted = figure; }

// For `work` to call once its jobs are done and what they built still lives: freed
// memory is given back first, as the program gives it back when it falls idle.
void note_rest() {
  ::malloc_trim(0);
  // The trim may also give back pages the child took over from its parent (earlier
  // tests of the same process), so the growth can come out below zero: none.
  rest_kib = std::max(0L, status_kib("VmRSS") - start_kib);
}

// Runs `work` in a forked child.
Peak peak_of(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Free memory that is still resident would hide new allocations: give it back,
    // then start the high-water mark afresh from here.
    ::malloc_trim(0);
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) ::_exit(3);
    start_kib = status_kib("VmRSS");
    const bool ok = work();
    const long peak = status_kib("VmHWM") - start_kib;
    char out[128];
    const int n = std::snprintf(out, sizeof out, "%ld %ld %ld %d", peak, rest_kib, noted, ok ? 1 : 0);
    if (::write(fds[1], out, static_cast<std::size_t>(n)) != n) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[64];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Peak peak;
  int ok = 0;
  if (std::sscanf(text.c_str(), "%ld %ld %ld %d", &peak.growth_kib, &peak.rest_kib, &peak.noted, &ok) != 4) return {};
  peak.ok = ok == 1;
  return peak;
}

constexpr std::size_t message_size = 16 << 20;  // the largest message the server reads

// `head`, then `item` repeated with commas until the message is full, then `tail`.
std::string filled(const std::string& head, const std::string& item, const std::string& tail,
                   std::size_t size = message_size) {
  std::string text = head;
  while (text.size() + item.size() + 1 + tail.size() < size) {
    if (text.size() > head.size()) text += ',';
    text += item;
  }
  return text + tail;
}

// Distinct keys, which a reader that looked for repeats in members it does not read
// would have to remember.
std::string many_keys(const std::string& head, const std::string& tail) {
  std::string text = head;
  for (std::size_t i = 0; text.size() + 16 + tail.size() < message_size; ++i) {
    if (text.size() > head.size()) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  return text + tail;
}

TEST(JobMemory, LargeMessagesAreReadWithoutBuildingTheirValues) {
  struct Case {
    const char* name;
    std::string text;
    std::function<bool(const std::string&)> expect;
  } cases[] = {
      {"array of empty objects", filled("[", "{}", "]"),
       [](const std::string& t) { return !bridge::server::read_job(t) && !bridge::server::terminal_member(t); }},
      {"array ending in the word terminal", filled("[", "{}", ",\"terminal\"]"),
       [](const std::string& t) { return !bridge::server::terminal_member(t); }},
      {"status job with a large extra member", filled(R"({"type":"status","pad":[)", "{}", "]}"),
       [](const std::string& t) {
         auto job = bridge::server::read_job(t);
         return job && job->type == "status" && !bridge::server::terminal_member(t);
       }},
      {"status job with many keys", many_keys(R"({"type":"status","pad":{)", "}}"),
       [](const std::string& t) {
         auto job = bridge::server::read_job(t);
         return job && job->type == "status";
       }},
      {"terminal job with a large extra member",
       filled(R"({"type":"terminal","pad":[)", "[1,{}]", R"(],"terminal":{"action":"close"}})"),
       [](const std::string& t) {
         return bridge::server::terminal_member(t) == Value{{"action", "close"}};
       }},
      {"fiscal job of millions of values", filled(R"({"type":"fiscal","fiscal":[)", "{}", "]}"),
       [](const std::string& t) { return !bridge::server::read_job(t); }},
  };
  for (const auto& c : cases) {
    const auto peak = peak_of([&] { return c.expect(c.text); });
    EXPECT_TRUE(peak.ok) << c.name;
    // The message is copied once where a job takes it over; a document of its values
    // would take hundreds of megabytes.
    EXPECT_LT(peak.growth_kib, static_cast<long>(4 * message_size / 1024)) << c.name;
  }
}

// A status job of 15 MiB: `number` ahead of a long array that no job reads.
std::string flat_status_job(const std::string& number) {
  return filled(R"({"type":"status","z":)" + number + R"(,"x":[)", "{}", "]}", 15 << 20);
}

// A status job of 15 MiB: copies of `number` 250 arrays deep in a member that no job
// reads.
std::string deep_status_job(const std::string& number) {
  constexpr std::size_t levels = 250;
  return filled(R"({"type":"status","z":)" + std::string(levels, '['), number, std::string(levels, ']') + "}",
                15 << 20);
}

// Eight pages each send `message`, a status job, at once, while a ninth page asks for
// the status again and again until the eight are answered. Noted: the ninth page's
// longest wait, in milliseconds.
Peak eight_large_status_jobs(const std::string& message) {
  using testing_support::WsClient;
  return peak_of([&] {
    constexpr std::string_view status = R"({"type":"status"})";
    constexpr std::string_view answer = R"({"fiscal":null,"ok":true,"printers":[],"scale":null})";
    server_test::RunningServer server(server_test::paired());
    const testing_support::WsOptions options{.target = "/?token=ABCD2345", .timeout = std::chrono::minutes(2)};
    auto page = WsClient::connect(server.port, options);
    if (!page || page->request(status) != answer) return false;
    std::vector<WsClient> large;
    for (int i = 0; i < 8; ++i) {
      auto client = WsClient::connect(server.port, options);
      if (!client) return false;
      large.push_back(std::move(*client));
    }
    std::atomic<int> answered = 0;
    std::atomic<bool> all_right = true;
    std::vector<std::jthread> senders;
    for (auto& client : large) {
      senders.emplace_back([&] {
        if (!client.send_text(message) || client.read_text() != answer) all_right = false;
        ++answered;
      });
    }
    std::chrono::steady_clock::duration longest{};
    while (answered < static_cast<int>(large.size())) {
      const auto start = std::chrono::steady_clock::now();
      if (page->request(status) != answer) all_right = false;
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    note(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count());
    senders.clear();
    return all_right.load();
  });
}

// A number whose exponent is beyond what the fast reader holds is valid JSON. Read
// again by a reader that built every member, eight such messages took six to eighteen
// times the memory of eight without it, and kept a paired page waiting for seconds; a
// reader that started afresh at each of a million such numbers 250 levels down kept it
// waiting for half a minute.
TEST(JobMemory, AFarExponentCostsNoMore) {
  const auto plain = eight_large_status_jobs(flat_status_job("0"));
  ASSERT_TRUE(plain.ok);
  const struct {
    const char* shape;
    std::string message;
  } cases[] = {
      {"one 0e9999999999", flat_status_job("0e9999999999")},
      {"one 1e-9999999999", flat_status_job("1e-9999999999")},
      {"many 0e9999999999", deep_status_job("0e9999999999")},
  };
  for (const auto& c : cases) {
    const auto far = eight_large_status_jobs(c.message);
    ASSERT_TRUE(far.ok) << c.shape;
    EXPECT_LT(far.growth_kib, plain.growth_kib * 3 / 2)
        << c.shape << ": " << far.growth_kib << " KiB, without it " << plain.growth_kib << " KiB";
    // The parsing of the eight shares the server's two threads with the ninth page,
    // which waits for one of them at a time, as long as without far exponents give or
    // take what else the machine does meanwhile. Read again by a reader that started
    // afresh at each far exponent, it waited 18 s.
    EXPECT_LT(far.noted, 2000 + 4 * plain.noted)
        << c.shape << ": waited " << far.noted << " ms, without it " << plain.noted << " ms";
  }
}

// Texts from the page that the job log records: a hundred jobs with roles and
// actions of megabytes are answered as usual, and what stays afterwards is the log's
// hundred short records, not the texts.
TEST(JobMemory, TheJobLogKeepsNoLargeTexts) {
  constexpr std::size_t text_size = 4 << 20;
  constexpr int jobs = 100;
  const auto peak = peak_of([] {
    bridge::runtime::Runtime runtime{2};
    auto config = server_test::paired();
    config.printers = {server_test::path_printer("receipt", "Counter", "/dev/null")};
    config.fiscal =
        bridge::fiscal::FiscalConfig{"posnet", "Till FP", {bridge::fiscal::FiscalLink::Network{"127.0.0.1", 1}}};
    const auto settings = bridge::make_shared_locked("config", std::move(config));
    const bridge::server::JobLog log;
    // The printer's answer to an action it does not know.
    const auto journal = std::make_shared<bridge::server::FiscalJournal>([](auto&&...) {
      return Value{{"ok", false}, {"error", "bad_job"}};
    });
    const bridge::server::Delays delays = {std::chrono::milliseconds(1)};
    bool answered = true;
    for (int i = 0; i < jobs; ++i) {
      const std::string text(text_size, static_cast<char>('a' + i % 26));
      const bool print = i % 2 == 0;
      std::string message = print ? R"({"type":"print","data":"QQ==","role":")" + text + R"("})"
                                  : R"({"type":"fiscal","fiscal":{"action":")" + text + R"("}})";
      auto reply = boost::asio::co_spawn(
                       runtime.executor(),
                       bridge::server::handle(std::move(message), settings, log, delays, journal, runtime.blocking()),
                       boost::asio::use_future)
                       .get();
      const Value expected = print ? Value{{"ok", true}, {"attempts", 1}} : Value{{"ok", false}, {"error", "bad_job"}};
      answered = answered && reply && *reply == expected;
    }
    // With the copy that the window's status refresh holds while it answers.
    const auto shown = log.recent().value();
    note_rest();
    return answered && shown.size() == static_cast<std::size_t>(jobs);
  });
  EXPECT_TRUE(peak.ok);
  // Whole texts would keep 400 MiB, and as much again in the window's copy.
  EXPECT_GE(peak.rest_kib, 0);
  EXPECT_LT(peak.rest_kib, 64 * 1024);
}

// Large jobs on one connection, one after another, reuse the memory of those before:
// a page given back to the system is faulted in again, zeroed, when it is written
// next. Pages that each sent one and then stay open and idle, as tills do between
// customers, hold no memory for the next one once the server has been quiet for a
// while.
TEST(JobMemory, LargeJobsReuseTheirMemoryWhileTheyComeAndGiveItBackWhenIdle) {
  constexpr int pages = 40;
  const auto peak = peak_of([] {
    using testing_support::WsClient;
    constexpr std::string_view bad_job = R"({"error":"bad_job","ok":false})";
    const auto faults = [] {
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      return usage.ru_minflt;
    };
    server_test::RunningServer server(server_test::paired());
    const testing_support::WsOptions options{.target = "/?token=ABCD2345", .timeout = std::chrono::minutes(2)};
    std::vector<WsClient> idle;
    {
      // White space and a number: valid JSON, but not a job.
      const std::string message = std::string(message_size - 1, ' ') + "1";
      auto page = WsClient::connect(server.port, options);
      if (!page) return false;
      // The page faults of five jobs after two, the most of two such series: one while
      // the server is busy from the start, one after it has been quiet.
      long most = 0;
      for (int series = 0; series < 2; ++series) {
        if (series > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int i = 0; i < 2; ++i) {
          if (page->request(message) != bad_job) return false;
        }
        const long before = faults();
        for (int i = 0; i < 5; ++i) {
          if (page->request(message) != bad_job) return false;
        }
        most = std::max(most, faults() - before);
      }
      note(most);
      for (int i = 0; i < pages; ++i) {
        auto other = WsClient::connect(server.port, options);
        if (!other || other->request(message) != bad_job) return false;
        idle.push_back(std::move(*other));
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    note_rest();  // the pages still open
    return true;
  });
  ASSERT_TRUE(peak.ok);
  // A message of 16 MiB fills 4,096 pages: five jobs after the first two fault in no
  // more than one message's worth in all.
  EXPECT_GE(peak.noted, 0);
  EXPECT_LT(peak.noted, static_cast<long>(message_size / 4096));
  // With each thread's arena keeping its free end, the two threads held 64 MiB.
  EXPECT_GE(peak.rest_kib, 0);
  EXPECT_LT(peak.rest_kib, 24 * 1024);
}

}  // namespace

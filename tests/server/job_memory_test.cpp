// How much memory reading a large job message takes at its peak, measured in a child
// process of its own so that nothing else the tests do counts.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "bridge/server/job.hpp"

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
  bool ok = false;      // what `work` said of its result
};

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
    const long before = status_kib("VmRSS");
    const bool ok = work();
    char out[64];
    const int n = std::snprintf(out, sizeof out, "%ld %d", status_kib("VmHWM") - before, ok ? 1 : 0);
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
  if (std::sscanf(text.c_str(), "%ld %d", &peak.growth_kib, &ok) != 2) return {};
  peak.ok = ok == 1;
  return peak;
}

constexpr std::size_t message_size = 16 << 20;  // the largest message the server reads

// `head`, then `item` repeated with commas until the message is full, then `tail`.
std::string filled(const std::string& head, const std::string& item, const std::string& tail) {
  std::string text = head;
  while (text.size() + item.size() + 1 + tail.size() < message_size) {
    if (text.size() > head.size()) text += ',';
    text += item;
  }
  return text + tail;
}

// Distinct keys: every object must remember them to find a repeated one.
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

}  // namespace

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "printer_fixture.hpp"
#include "support/fake_printer.hpp"
#include "support/private_cups.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace printer_test;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string content(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory that stands first on PATH and holds a stand-in for a command.
class FakeCommand {
 public:
  FakeCommand(const std::string& name, const std::string& body)
      : path_("PATH", dir_.path().string() + ":/usr/bin:/bin") {
    const auto script = dir_.path() / name;
    std::ofstream(script) << "#!/bin/sh\nOUT='" << dir_.path().string() << "'\n" << body;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// A FIFO that stand-ins for lp wait on (`exec 3< gate; read _ <&3`): held open by
// the test, they wait until it lets go, also when the test stops early.
class Gate {
 public:
  explicit Gate(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() { release(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  bool ok() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Running, not ended and waiting to be collected.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(QueueName, OnlyPlainNamesAreAccepted) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Office_Laser-2.floor@host", true}, {"a", true}, {"9", true}, {"a-", true},
      {"", false}, {"-d", false}, {"-", false}, {"two words", false}, {"a/b", false},
      {"a\"b", false}, {"a'b", false}, {"drukarka_\xC5\xBC", false}, {"a;b", false}, {"a\nb", false},
      {"$(x)", false}, {"a\tb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::printer::queue_name_ok(c.name), c.ok) << c.name;
}

TEST(SystemPrinter, BadNameFailsEveryAttemptWithoutStartingLp) {
  FakeCommand lp("lp", "touch \"$OUT/started\"\nexit 0\n");
  Sender sender;
  for (const std::string name : {"", "-o", "Front Desk"}) {
    auto out = sender.send(queue(name), bytes("x"), {10ms, 10ms});
    EXPECT_EQ(out.result, std::unexpected(Failure::BadName)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(lp.file("started")));
}

TEST(SystemPrinter, LpGetsFourSeparateArgumentsAndAllData) {
  FakeCommand lp("lp", "printf '%s\\n' \"$@\" > \"$OUT/args\"\ncat > \"$OUT/stdin\"\nexit 0\n");
  Sender sender;
  std::string data(3 << 20, '\0');  // more than a pipe holds at once
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto out = sender.send(queue("Office_Laser-2.floor@host"), bytes(data));
  EXPECT_EQ(out.result, 1u);
  EXPECT_EQ(content(lp.file("args")), "-d\nOffice_Laser-2.floor@host\n-o\nraw\n");
  EXPECT_EQ(content(lp.file("stdin")), data);
}

TEST(SystemPrinter, FailuresOfLp) {
  Sender sender;
  {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(sender.send(queue("office"), bytes("x")).result, std::unexpected(Failure::Offline))
        << "no lp";
  }
  {
    FakeCommand lp("lp", "cat > /dev/null\nexit 1\n");
    EXPECT_EQ(sender.send(queue("office"), bytes("x")).result, std::unexpected(Failure::Offline))
        << "exit 1";
  }
  {
    FakeCommand lp("lp", "kill -9 $$\n");
    EXPECT_EQ(sender.send(queue("office"), bytes("x")).result, std::unexpected(Failure::Offline))
        << "killed";
  }
  {
    // Ends without reading: the write fails instead of ending the bridge on SIGPIPE.
    FakeCommand lp("lp", "exit 0\n");
    const std::vector<std::uint8_t> data(8 << 20, 'x');
    auto out = sender.send(queue("office"), data);
    EXPECT_TRUE(out.result == 1u || out.result == std::unexpected(Failure::Offline));
  }
}

TEST(SystemPrinter, SlowLpTimesOutAndIsLeftRunningThenCollected) {
  // Reads its input, then waits on a FIFO that the test holds open, until the test
  // lets go of it.
  FakeCommand lp("lp", "echo $$ > \"$OUT/pid\"\ncat > /dev/null\nexec 3< \"$OUT/gate\"\nread _ <&3\nexit 0\n");
  Gate gate(lp.file("gate"));
  ASSERT_TRUE(gate.ok());
  Sender sender;
  auto sending = std::async(std::launch::async, [&] { return sender.send(queue("office"), bytes("x")); });
  // A bound for a hang only: the send must give up while lp still runs.
  if (sending.wait_for(60s) != std::future_status::ready) {
    gate.release();  // lets lp end, and the send with it
    FAIL() << "the send waited for lp";
  }
  const auto out = sending.get();
  EXPECT_EQ(out.result, std::unexpected(Failure::TimedOut));
  EXPECT_GE(out.took, 9800ms);

  const pid_t pid = std::stoi(content(lp.file("pid")));
  EXPECT_TRUE(running(pid)) << "lp was stopped";
  // When it ends, its exit status is collected: no zombie is left behind.
  gate.release();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// Hundreds of `lp` runs that never end hold no worker: a path printer and a working
// queue are still served at once, and the working queue prints once.
TEST(SystemPrinter, HangingLpHoldsUpNothingElse) {
  // Stuck runs read their input, then wait on a FIFO that the test holds open: they
  // all end when the test lets go of it.
  FakeCommand lp("lp",
                 "if [ \"$2\" = stuck ]; then\n"
                 "  cat > /dev/null\n  exec 3< \"$OUT/gate\"\n  echo $$ >> \"$OUT/stuck\"\n  read _ <&3\n  exit 0\n"
                 "fi\n"
                 "cat > \"$OUT/job.$$\"\nexit 0\n");
  bridge::runtime::Runtime runtime(2);
  bridge::runtime::BlockingPool pool(4);  // far fewer workers than hanging runs
  Gate gate(lp.file("gate"));  // after them, so that it lets go first
  ASSERT_TRUE(gate.ok());
  const auto data = bytes("ticket");
  auto start = [&](const PrinterConfig& printer) {
    return boost::asio::co_spawn(runtime.executor(),
                                 bridge::printer::send_with_retry(printer, data, {10ms, 10ms}, pool),
                                 boost::asio::use_future);
  };
  constexpr std::size_t hanging = 200;
  std::vector<std::future<bridge::printer::SendResult>> stuck;
  for (std::size_t i = 0; i < hanging; ++i) stuck.push_back(start(queue("stuck")));

  const auto stuck_pids = [&] {
    std::vector<pid_t> pids;
    std::ifstream in(lp.file("stuck"));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (stuck_pids().size() < hanging && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(stuck_pids().size(), hanging);

  TempDir dir;
  auto to_path = start(path((dir.path() / "ticket.txt").string()));
  auto to_queue = start(queue("office"));
  // A bound for a hang only: on their own each takes some milliseconds.
  ASSERT_EQ(to_path.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(to_queue.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(to_path.get(), 1u);
  EXPECT_EQ(to_queue.get(), 1u);
  EXPECT_EQ(content(dir.path() / "ticket.txt"), "ticket");
  std::size_t printed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(lp.file(""))) {
    if (entry.path().filename().string().starts_with("job.")) {
      ++printed;
      EXPECT_EQ(content(entry.path()), "ticket");
    }
  }
  EXPECT_EQ(printed, 1u);

  // Let the hanging runs end: every one is answered and collected.
  gate.release();
  for (auto& f : stuck) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    f.get();
  }
  for (const pid_t pid : stuck_pids()) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "not collected: " << pid;
  }
}

TEST(QueueList, LinesAreTrimmedAndEmptyOnesDropped) {
  struct Case {
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {"office\r\n\r\n  kitchen_2 \r\n", {"office", "kitchen_2"}},
      {"a\nb", {"a", "b"}},
      {"", {}},
      {"\n\n \t\n", {}},
      {"bad\xFFname\n", {"bad\xEF\xBF\xBDname"}},
      {"\xC2\xA0wide\xE3\x80\x80\n", {"wide"}},  // Unicode blanks are white space too
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::printer::queue_lines(c.output), c.names) << c.output;
}

TEST(QueueList, NoLpstatGivesAnEmptyList) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_TRUE(bridge::printer::system_printers().empty());
}

TEST(QueueList, OutputOfLpstatIsUsedWhateverItsExitCode) {
  FakeCommand lpstat("lpstat", "[ \"$1\" = -e ] || exit 3\nprintf ' office \\r\\n\\nbar\\n'\necho oops >&2\nexit 1\n");
  EXPECT_EQ(bridge::printer::system_printers(), (std::vector<std::string>{"office", "bar"}));
}

// The real `lp` and `lpstat` against a scheduler of our own.
class RealCups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cups_.failure().empty()) GTEST_SKIP() << "no private CUPS scheduler: " << cups_.failure();
  }
  testing_support::PrivateCups cups_;
};

TEST_F(RealCups, RawJobReachesThePrinterUnchanged) {
  testing_support::FakePrinter printer;
  ASSERT_EQ(cups_.add_socket_queue("counter_raw", printer.port()), "");
  Sender sender;
  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  data += "\x1b@Receipt 12.50\n\x1dV\x00";
  auto out = sender.send(queue("counter_raw"), bytes(data), {1s, 3s});
  EXPECT_EQ(out.result, 1u);
  const auto got = printer.wait_for(1, 60s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, data);
}

TEST_F(RealCups, UnknownQueueIsOffline) {
  Sender sender;
  EXPECT_EQ(sender.send(queue("no_such_queue"), bytes("x")).result,
            std::unexpected(Failure::Offline));
}

TEST_F(RealCups, InstalledQueuesAreListed) {
  testing_support::FakePrinter printer;
  ASSERT_EQ(cups_.add_socket_queue("kitchen", printer.port()), "");
  ASSERT_EQ(cups_.add_socket_queue("bar-2", printer.port()), "");
  auto names = bridge::printer::system_printers();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bar-2", "kitchen"}));
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

#include "printer_fixture.hpp"
#include "support/fake_printer.hpp"

namespace {

using namespace printer_test;
using testing_support::FakePrinter;
using testing_support::Received;
using Conduct = FakePrinter::Conduct;

// The printer reports its status first and has the smallest window: the receipt does
// not fit it, so the sender still holds the connection when the status comes, and only
// a half close (not a close, which answers the status with a reset) ends the receipt.
TEST(NetworkPrinter, AcceptingPrinterGetsTheDataThenAHalfClose) {
  FakePrinter printer({Conduct{.says_first = std::string(1, '\x12')}}, FakePrinter::Window::smallest);
  Sender sender;
  std::string data("\x1b@", 2);
  while (data.size() < (64u << 10)) data += std::string("receipt\x00\xff\n", 10);
  data += std::string("\x1dV\x00", 3);
  auto out = sender.send(network("127.0.0.1", printer.port()), bytes(data), {1s, 3s});
  EXPECT_EQ(out.result, 1u);
  const auto got = printer.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].bytes == data) << got[0].bytes.size() << " of " << data.size() << " bytes";
  EXPECT_TRUE(got[0].half_closed);
  EXPECT_EQ(printer.accepted(), 1u);
}

// A numeric address is used as it is: the job never waits for a blocking worker,
// so it prints even while every worker is held by a device that does not answer.
TEST(NetworkPrinter, NumericAddressPrintsWhileEveryBlockingWorkerIsHeld) {
  FakePrinter printer;
  bridge::runtime::Runtime runtime(1);
  bridge::runtime::BlockingPool pool(/*max_threads=*/1);
  std::promise<void> release;
  auto held = release.get_future().share();
  pool.post([held] { held.wait(); });

  const auto data = bytes("numeric");
  auto sent = boost::asio::co_spawn(
      runtime.executor(), bridge::printer::send_with_retry(network("127.0.0.1", printer.port()), data, {}, pool),
      boost::asio::use_future);
  const auto ready = sent.wait_for(5s);
  release.set_value();
  ASSERT_EQ(ready, std::future_status::ready);
  EXPECT_EQ(sent.get(), 1u);
  EXPECT_EQ(printer.wait_for(1).at(0).bytes, "numeric");
}

TEST(NetworkPrinter, HostNameIsResolved) {
  FakePrinter printer;
  Sender sender;
  auto out = sender.send(network("localhost", printer.port()), bytes("by name"));
  // localhost may resolve to ::1 first, where nothing listens; the next address is tried.
  EXPECT_EQ(out.result, 1u);
  EXPECT_EQ(printer.wait_for(1).at(0).bytes, "by name");
}

TEST(NetworkPrinter, RefusingPrinterFailsAfterThreeAttemptsSpreadOverFourSeconds) {
  Sender sender;
  auto out = sender.send(network("127.0.0.1", testing_support::closed_port()), bytes("x"), {1s, 3s});
  EXPECT_EQ(out.result, std::unexpected(Failure::Offline));
  EXPECT_GE(out.took, 3900ms);
  EXPECT_LT(out.took, 20s);
}

TEST(NetworkPrinter, PrinterThatFailsOnceThenAcceptsSucceedsOnTheSecondAttempt) {
  FakePrinter printer(FakePrinter::Mode::Capture, /*listening=*/false);
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);  // after the first attempt, before the second
    printer.start_listening();
  });
  Sender sender;
  auto out = sender.send(network("127.0.0.1", printer.port()), bytes("late"), {1s, 3s});
  opener.join();
  EXPECT_EQ(out.result, 2u);
  EXPECT_EQ(printer.wait_for(1).at(0).bytes, "late");
}

TEST(NetworkPrinter, UnresolvableNameIsOffline) {
  Sender sender;
  // A label longer than 63 bytes cannot be put into a DNS query, so the look-up
  // fails on this computer without asking any name server.
  const std::string host = std::string(64, 'a') + ".invalid";
  auto out = sender.send(network(host, 9100), bytes("x"));
  EXPECT_EQ(out.result, std::unexpected(Failure::Offline));
}

TEST(NetworkPrinter, SilentHostTimesOutAfterThreeSecondsAndTheDelayCountsFromThen) {
  testing_support::SilentHost silent;
  Sender sender;
  auto out = sender.send(network("127.0.0.1", silent.port()), bytes("x"), {1s});
  EXPECT_EQ(out.result, std::unexpected(Failure::TimedOut));
  // 3 s, the 1 s pause after the failure, 3 s again.
  EXPECT_GE(out.took, 6800ms);
  EXPECT_LT(out.took, 20s);
}

TEST(NetworkPrinter, PrinterThatStopsReadingTimesOutTenSecondsAfterConnecting) {
  FakePrinter printer(FakePrinter::Mode::AcceptButNeverRead);
  Sender sender;
  const std::vector<std::uint8_t> data(64 << 20, 'x');  // far more than the socket buffers hold
  auto out = sender.send(network("127.0.0.1", printer.port()), data);
  EXPECT_EQ(out.result, std::unexpected(Failure::TimedOut));
  EXPECT_GE(out.took, 9800ms);
  EXPECT_LT(out.took, 20s);
  EXPECT_EQ(printer.accepted(), 1u);
}

std::vector<std::uint8_t> job(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  return data;
}

std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

std::vector<Received> by_connection(std::vector<Received> copies) {
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.connection < b.connection; });
  return copies;
}

// The printer took every byte and then reset: it has the job, so a second attempt
// would print it twice. It stalls first, so that the reset comes while the sender
// still waits for its acknowledgement (the larger job does not fit the buffers).
TEST(NetworkPrinter, PrinterThatResetsRightAfterTheWholeJobHasItOnceAndIsOk) {
  for (const std::size_t size : {std::size_t{3000}, std::size_t{300} << 10}) {
    SCOPED_TRACE(size);
    const auto data = job(size);
    FakePrinter printer({Conduct{.stall = 100ms, .reset_after = size}}, FakePrinter::Window::usual);
    Sender sender;
    auto out = sender.send(network("127.0.0.1", printer.port()), data, {50ms, 50ms});
    EXPECT_EQ(out.result, 1u);
    const auto got = printer.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].bytes == text(data));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(printer.accepted(), 1u);
  }
}

// A printer that prints slowly behind a small buffer needs half as long again as the
// write limit for the whole job (longer on a busy machine). While it keeps taking
// bytes it is never cut off, and it gets the job once; one that stops part way fails
// the limit after its last byte, not the limit after the start, and not much later
// either.
TEST(NetworkPrinter, SlowPrinterIsCutOffOnlyOnceItStopsTakingBytes) {
  bridge::printer::NetworkLimits limits;
  limits.write = 1s;
  const auto data = job(12'000);
  const Conduct::Pace pace{.bytes = 400, .every = 50ms};  // 8,000 bytes a second
  {
    SCOPED_TRACE("keeps reading");
    FakePrinter printer({Conduct{.pace = pace}}, FakePrinter::Window::smallest);
    Sender sender;
    auto out = sender.send(network("127.0.0.1", printer.port()), data, {50ms, 50ms}, limits);
    EXPECT_EQ(out.result, 1u);
    const auto got = printer.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].bytes == text(data)) << got[0].bytes.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(got[0].half_closed);
    EXPECT_EQ(printer.accepted(), 1u);
  }
  {
    SCOPED_TRACE("stops part way");
    const std::size_t taken = 8'000;
    FakePrinter printer({Conduct{.pace = pace, .stop_after = taken}}, FakePrinter::Window::smallest);
    Sender sender;
    auto out = sender.send(network("127.0.0.1", printer.port()), data, {}, limits);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(out.result, std::unexpected(Failure::TimedOut));
    const auto got = printer.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), taken);
    // Its stack acknowledges bytes a read or so before it reads them; the attempt
    // ends about the limit after that, late by a tenth of it and what a busy machine
    // adds.
    const auto waited = ended - got[0].last_read;
    EXPECT_GE(waited, limits.write / 2);
    EXPECT_LT(waited, limits.write * 3 / 2);
  }
}

// Against a printer with the smallest window: a job that the kernels take whole
// while the printer does not read (the sender has handed over every byte long
// before the printer has them), and one that does not fit.
struct JobCase {
  const char* name;
  std::size_t size;
};
const JobCase job_cases[] = {{"fits the kernel buffers", 12 << 10}, {"larger than the buffers", 256 << 10}};

// Handing every byte to the kernel is not delivery: the printer resets after a part.
TEST(NetworkPrinter, PrinterThatResetsPartWayIsNotOkOnThatAttempt) {
  for (const auto& c : job_cases) {
    SCOPED_TRACE(c.name);
    const auto data = job(c.size);
    const Conduct cut{.stall = 100ms, .reset_after = 1000};
    FakePrinter printer({cut, cut}, FakePrinter::Window::smallest);
    Sender sender;
    auto out = sender.send(network("127.0.0.1", printer.port()), data, {50ms, 50ms});
    EXPECT_EQ(out.result, 3u);
    const auto got = by_connection(printer.wait_for(3));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes.size(), 1000u);
    EXPECT_EQ(got[1].bytes.size(), 1000u);
    EXPECT_TRUE(got[2].bytes == text(data));
    EXPECT_TRUE(got[2].half_closed);
  }
}

TEST(NetworkPrinter, PrinterThatResetsPartWayIsOffline) {
  const auto data = job(job_cases[0].size);
  FakePrinter printer({Conduct{.stall = 100ms, .reset_after = 1000}}, FakePrinter::Window::smallest);
  Sender sender;
  auto out = sender.send(network("127.0.0.1", printer.port()), data);
  EXPECT_EQ(out.result, std::unexpected(Failure::Offline));
}

// An attempt that was given up must not go on delivering: a printer that recovers
// afterwards would print the rest of that copy beside the next attempt's. What the
// printer's kernel had already taken is all it gets, ended by a reset, not by the
// half-close that would mark the copy complete.
TEST(NetworkPrinter, PrinterThatStallsPastTheLimitGetsNoMoreOfTheAbandonedAttempt) {
  for (const auto& c : job_cases) {
    SCOPED_TRACE(c.name);
    const auto data = job(c.size);
    FakePrinter printer({Conduct{.stall = 1200ms}}, FakePrinter::Window::smallest);
    Sender sender;
    bridge::printer::NetworkLimits limits;
    limits.write = 500ms;  // the retry needs far less over loopback
    auto out = sender.send(network("127.0.0.1", printer.port()), data, {50ms}, limits);
    ASSERT_EQ(out.result, 2u);
    const auto got = by_connection(printer.wait_for(2));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_LT(got[0].bytes.size(), data.size());
    EXPECT_TRUE(text(data).starts_with(got[0].bytes));
    EXPECT_FALSE(got[0].half_closed);
    EXPECT_TRUE(got[1].bytes == text(data));
    EXPECT_TRUE(got[1].half_closed);
  }
}

TEST(NetworkPrinter, PrinterThatStallsPastTheLimitTimesOut) {
  const auto data = job(job_cases[0].size);
  FakePrinter printer({Conduct{.stall = 800ms}}, FakePrinter::Window::smallest);
  Sender sender;
  bridge::printer::NetworkLimits limits;
  limits.write = 200ms;
  auto out = sender.send(network("127.0.0.1", printer.port()), data, {}, limits);
  EXPECT_EQ(out.result, std::unexpected(Failure::TimedOut));
  EXPECT_GE(out.took, 190ms);
}

}  // namespace

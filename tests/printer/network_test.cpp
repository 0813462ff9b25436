#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "printer_fixture.hpp"
#include "support/fake_printer.hpp"

namespace {

using namespace printer_test;
using testing_support::FakePrinter;

TEST(NetworkPrinter, AcceptingPrinterGetsTheDataThenAHalfClose) {
  FakePrinter printer;
  Sender sender;
  const std::string data("\x1b@receipt\x00\xff\n\x1dV\x00", 14);
  auto out = sender.send(network("127.0.0.1", printer.port()), bytes(data), {1s, 3s});
  EXPECT_EQ(out.result, 1u);
  const auto got = printer.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, data);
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
  EXPECT_EQ(out.result, std::unexpected(std::string("printer_offline")));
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
  EXPECT_EQ(out.result, std::unexpected(std::string("printer_offline")));
}

TEST(NetworkPrinter, SilentHostTimesOutAfterThreeSecondsAndTheDelayCountsFromThen) {
  testing_support::SilentHost silent;
  Sender sender;
  auto out = sender.send(network("127.0.0.1", silent.port()), bytes("x"), {1s});
  EXPECT_EQ(out.result, std::unexpected(std::string("printer_timeout")));
  // 3 s, the 1 s pause after the failure, 3 s again.
  EXPECT_GE(out.took, 6800ms);
  EXPECT_LT(out.took, 20s);
}

TEST(NetworkPrinter, PrinterThatStopsReadingTimesOutTenSecondsAfterConnecting) {
  FakePrinter printer(FakePrinter::Mode::AcceptButNeverRead);
  Sender sender;
  const std::vector<std::uint8_t> data(64 << 20, 'x');  // far more than the socket buffers hold
  auto out = sender.send(network("127.0.0.1", printer.port()), data);
  EXPECT_EQ(out.result, std::unexpected(std::string("printer_timeout")));
  EXPECT_GE(out.took, 9800ms);
  EXPECT_LT(out.took, 20s);
  EXPECT_EQ(printer.accepted(), 1u);
}

}  // namespace

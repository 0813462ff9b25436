/*
 * Gives tests an opener and a driver factory that both work through one Bench. The opener either
 * fails with the next scripted link error or makes a numbered fake link. The factory wraps each
 * link in a driver that answers every call from the Bench's script. Every open, driver creation,
 * driver call and link close is appended to the one event list, so a test can read the whole order
 * of events across reopened links. The lambdas capture the Bench by pointer, so the Bench must
 * outlive every opener, factory, driver and link made from it.
 */
#include "scripted_driver.hpp"

#include <utility>

namespace fiscal_test {

namespace {

namespace link = bridge::fiscal::link;

// It never carries data: every send succeeds and every receive times out with "no reply", so only
// its creation and destruction show up in the events.
class FakeLink final : public link::Link {
 public:
  FakeLink(Bench& bench, int id) : bench_(bench), id_(id) {}
  // The number logged here matches the one in the "open link N" event, so a test can pair each
  // close with its open.
  ~FakeLink() override { bench_.events.push_back("close link " + std::to_string(id_)); }
  link::IoResult<void> send(std::span<const std::uint8_t>) override { return {}; }
  link::IoResult<link::Bytes> receive_framed(std::chrono::milliseconds, const link::Framing&) override {
    return std::unexpected(link::IoError{link::ErrorKind::TimedOut, "no reply"});
  }
  int id() const { return id_; }

 private:
  Bench& bench_;
  int id_;
};

class ScriptedDriver final : public Driver {
 public:
  ScriptedDriver(Bench& bench, link::LinkBox link) : bench_(bench), link_(std::move(link)) {
    // The link must have come from this Bench's opener, because the cast to FakeLink relies on
    // that.
    bench_.events.push_back("driver on link " + std::to_string(static_cast<FakeLink&>(*link_).id()));
  }

  Result<Identity> identify() override {
    log("identify");
    return bench_.script.identify;
  }
  Result<DeviceStatus> status() override {
    log("status");
    return bench_.script.status;
  }
  Result<void> open_drawer() override {
    log("open_drawer");
    return bench_.script.drawer;
  }
  Result<std::uint32_t> daily_report(std::chrono::milliseconds limit) override {
    // The limit is recorded before anything else, so it is kept even when the scripted answer is a
    // failure.
    bench_.report_limits.push_back(limit);
    log("daily_report");
    // The hook runs before the answer is returned, so whatever the test does inside it happens
    // while this call is still in progress.
    if (bench_.script.while_printing) bench_.script.while_printing();
    return bench_.script.report;
  }
  Result<void> nonfiscal(const std::vector<std::string>& lines) override {
    bench_.nonfiscal_lines.push_back(lines);
    log("nonfiscal");
    return bench_.script.nonfiscal;
  }
  Result<Printed> print_receipt(const Receipt&, const Job& job) override {
    bench_.printed_orders.push_back(job.order_id);
    log("print_receipt");
    if (bench_.script.while_printing) bench_.script.while_printing();
    // Only a failed print sets the pending marker, copying it from the script. A successful print
    // leaves any earlier marker as it was.
    if (!bench_.script.print) pending_ = bench_.script.pending_after_print;
    return bench_.script.print;
  }
  std::optional<Pending> pending() const override { return pending_; }
  // Logs the marker and the order, for example "recover 1/5/17 for (none)" when no order is given.
  // Answers are taken from the shared deque in call order, whichever driver calls, and an empty
  // deque gives a ProtocolError "unscripted".
  Result<std::optional<Printed>> recover(const Pending& m, const std::optional<std::string>& order) override {
    log("recover " + std::to_string(m.stage) + "/" + std::to_string(m.token) + "/" + std::to_string(m.counter) +
        " for " + order.value_or("(none)"));
    if (bench_.script.recover.empty()) return std::unexpected(Failure(FailureKind::ProtocolError, "unscripted"));
    auto r = std::move(bench_.script.recover.front());
    bench_.script.recover.pop_front();
    return r;
  }

 private:
  void log(std::string what) { bench_.events.push_back(std::move(what)); }

  Bench& bench_;
  link::LinkBox link_;  // dropped with the driver, which logs the close
  std::optional<Pending> pending_;
};

}  // namespace

Opener Bench::opener() {
  return [this]() -> link::IoResult<link::LinkBox> {
    // Each scripted error is used up by one open attempt. A failed open does not count as a link
    // and does not advance the numbering.
    if (!script.open_errors.empty()) {
      auto e = script.open_errors.front();
      script.open_errors.pop_front();
      events.push_back("open failed");
      return std::unexpected(e);
    }
    // The counter is incremented before logging, so the first link is numbered 1, and
    // links_opened() counts only successful opens.
    ++links_;
    events.push_back("open link " + std::to_string(links_));
    return std::make_unique<FakeLink>(*this, links_);
  };
}

DriverFactory Bench::factory() {
  return [this](link::LinkBox l) -> DriverBox { return std::make_unique<ScriptedDriver>(*this, std::move(l)); };
}

}  // namespace fiscal_test

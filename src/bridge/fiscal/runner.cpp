#include "bridge/fiscal/runner.hpp"

#include <string>
#include <utility>

#include "bridge/fiscal/drivers.hpp"

namespace bridge::fiscal {

namespace {

json::Value error_reply(std::string_view code) { return {{"ok", false}, {"error", code}}; }

// The receipt may or may not be on paper: the page must not simply print it again.
json::Value uncertain(const Failure& failure) {
  auto reply = failed(failure);
  reply["uncertain"] = true;
  return reply;
}

json::Value ok() { return {{"ok", true}}; }

json::Value status_reply(const Identity& id, const DeviceStatus& st) {
  static constexpr const char* letters[] = {"A", "B", "C", "D", "E", "F", "G"};
  json::Value rates = json::Value::object();
  for (std::size_t i = 0; i < id.rates.size(); ++i) rates[letters[i]] = id.rates[i];
  return {{"ok", true},
          {"model", id.model},
          {"firmware", id.firmware},
          {"unique_no", id.unique_no},
          {"online", id.online},
          {"rates", std::move(rates)},
          {"receipt_open", st.receipt_open},
          {"daily_report_due", st.daily_report_due},
          {"paper_out", st.paper_out}};
}

void complete(Journal& journal, const Printed& result) {
  journal.completed = true;
  journal.receipt_number = result.receipt_number;
}

class Run {
 public:
  Run(const Opener& opener, const DriverFactory& make, const Job& job, Journal& journal,
      std::chrono::milliseconds daily_report_limit)
      : opener_(opener), make_(make), job_(job), journal_(journal), limit_(daily_report_limit) {}

  json::Value operator()() {
    // The link comes first, so every action, even one we do not know, needs a
    // reachable printer.
    auto link = opener_();
    if (!link) return failed(Failure::io(link.error()));
    driver_ = make_(std::move(*link));
    auto reply = action();
    driver_.reset();
    return reply;
  }

 private:
  json::Value action() {
    const auto& a = job_.action;
    if (a == "status") {
      // Both reads go out even when the first fails: the status read is what shows
      // a paper or report problem on a printer that answers poorly.
      auto id = driver_->identify();
      auto st = driver_->status();
      if (!id) return failed(id.error());
      if (!st) return failed(st.error());
      return status_reply(*id, *st);
    }
    if (a == "drawer") {
      auto r = driver_->open_drawer();
      return r ? ok() : failed(r.error());
    }
    if (a == "daily_report") {
      auto r = driver_->daily_report(limit_);
      if (!r) return failed(r.error());
      return {{"ok", true}, {"report_number", std::to_string(*r)}};
    }
    if (a == "nonfiscal") {
      auto r = driver_->nonfiscal(job_.lines);
      return r ? ok() : failed(r.error());
    }
    if (a == "receipt") return receipt();
    return error_reply("bad_job");
  }

  json::Value receipt() {
    if (!job_.receipt) return error_reply("bad_job");
    const auto& order = job_.order_id;

    if (order && journal_.last_order == order) {
      if (journal_.completed) {
        return {{"ok", true}, {"receipt_number", std::to_string(journal_.receipt_number)}, {"repeated", true}};
      }
      if (journal_.pending) {
        auto r = driver_->recover(*journal_.pending, order);
        if (r && *r) {
          complete(journal_, **r);
          return printed(**r);
        }
        if (!r) {
          const bool operator_checked = job_.checked && r.error().kind == FailureKind::ParagonUncertain;
          if (!operator_checked) return uncertain(r.error());
        }
        // Known not printed, or the operator looked at the printer: print anew.
      }
    }
    return print();
  }

  json::Value print() {
    journal_.last_order = job_.order_id;
    journal_.completed = false;
    journal_.pending.reset();

    auto r = driver_->print_receipt(*job_.receipt, job_);
    if (r) {
      complete(journal_, *r);
      return printed(*r);
    }
    const Failure f = std::move(r.error());
    const auto marker = driver_->pending();
    journal_.pending = marker;

    if (f.kind != FailureKind::PrinterOffline) {
      // Before the counter was read nothing can be on paper; paper_out and
      // receipt_cancelled are the printer's own word that nothing was printed.
      if (!marker || f.kind == FailureKind::PaperOut || f.kind == FailureKind::ReceiptCancelled) return failed(f);
      return uncertain(f);
    }
    if (!marker) return failed(f);
    return recover_on_new_link(*marker, f);
  }

  // The link broke after the printer may have started the receipt: ask it on a
  // fresh link before answering, so the page learns what is on paper.
  json::Value recover_on_new_link(const Pending& marker, const Failure& broken) {
    driver_.reset();  // closes the broken link before a second one is opened
    auto link = opener_();
    if (!link) return uncertain(Failure::io(link.error()));
    auto second = make_(std::move(*link));
    auto r = second->recover(marker, job_.order_id);
    second.reset();
    if (!r) return uncertain(r.error());
    if (*r) {
      complete(journal_, **r);
      return printed(**r);
    }
    // Known not printed; the marker stays so a repeat recovers before printing.
    return {{"ok", false}, {"error", "interrupted"}, {"detail", broken.detail}};
  }

  const Opener& opener_;
  const DriverFactory& make_;
  const Job& job_;
  Journal& journal_;
  std::chrono::milliseconds limit_;
  DriverBox driver_;
};

}  // namespace

json::Value failed(const Failure& failure) {
  json::Value reply = {{"ok", false}, {"error", failure.code()}, {"detail", failure.detail}};
  if (failure.kind == FailureKind::ParagonUncertain) reply["uncertain"] = true;
  return reply;
}

json::Value printed(const Printed& result) {
  return {{"ok", true},
          {"receipt_number", std::to_string(result.receipt_number)},
          {"unique_no", result.unique_no},
          {"qr", result.qr ? json::Value(*result.qr) : json::Value(nullptr)},
          {"buyer_nip", result.buyer_nip}};
}

json::Value execute(const Opener& opener, const DriverFactory& make, const Job& job, Journal& journal,
                    std::chrono::milliseconds daily_report_limit) {
  return Run(opener, make, job, journal, daily_report_limit)();
}

json::Value run_with(std::string_view protocol, const Opener& opener, const Job& job, Journal& journal,
                     std::chrono::milliseconds daily_report_limit, bool shared) {
  const auto make = driver_factory(protocol, shared);
  if (!make) return error_reply("unsupported_printer");
  return execute(opener, *make, job, journal, daily_report_limit);
}

}  // namespace bridge::fiscal

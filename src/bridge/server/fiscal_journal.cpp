#include "bridge/server/fiscal_journal.hpp"

#include <utility>

#include "bridge/fiscal/failure.hpp"
#include "bridge/fiscal/opener.hpp"
#include "bridge/fiscal/runner.hpp"

namespace bridge::server {

namespace {

// A turn at the printer with the journal it belongs to, for a worker to hold.
struct HeldTurn {
  std::shared_ptr<FiscalJournal> journal;
  runtime::TurnQueue::Turn turn;  // declared last, so handed on before the journal may go
};

// No reply in time, no link, or a link that broke: whoever waits would meet the same.
// A report that the printer did not finish in time is offline too as far as its page
// is told, but the printer answered all along.
bool silent(const json::Value& reply) {
  const auto error = reply.find("error");
  if (error == reply.end() || *error != "printer_offline") return false;
  const auto detail = reply.find("detail");
  return detail == reply.end() || !detail->is_string() ||
         detail->get_ref<const std::string&>() != fiscal::report_unfinished;
}

}  // namespace

json::Value unanswered() {
  return fiscal::failed(fiscal::Failure(fiscal::FailureKind::PrinterOffline, std::string(fiscal::link::no_reply)));
}

FiscalJournal::FiscalJournal(RunWith run_with)
    : run_with_(std::move(run_with)), journal_("fiscal journal", fiscal::Journal{}) {}

FiscalJournal::FiscalJournal() : FiscalJournal(fiscal::run_with) {}

template <class Work>
boost::asio::awaitable<std::optional<FiscalJournal::Outcome>> FiscalJournal::in_turn(runtime::BlockingPool& pool,
                                                                                     Work work,
                                                                                     const Wanted& wanted) {
  auto self = shared_from_this();  // the turns must outlive this waiter
  auto turn = co_await turns_.take();
  if (wanted && !wanted()) co_return std::nullopt;
  if (!turn) co_return unanswered();
  // The worker, not this task, holds the turn: the next job starts when this one has
  // ended on the printer, whatever becomes of the task meanwhile. Those waiting when
  // it found the printer silent are sent away before the turn goes on.
  auto held = std::make_shared<HeldTurn>(HeldTurn{std::move(self), std::move(*turn)});
  auto run = [held, work = std::move(work)]() mutable {
    auto reply = work();
    if (reply && silent(*reply)) held->journal->turns_.send_away_waiting();
    return reply;
  };
  auto ran = co_await runtime::blocking(pool, run);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!*ran) co_return std::unexpected(runtime::WorkerFailed{std::move(ran->error().message)});
  co_return std::move(**ran);
}

boost::asio::awaitable<std::optional<FiscalJournal::Outcome>> FiscalJournal::run_job(runtime::BlockingPool& pool,
                                                                                     fiscal::FiscalConfig config,
                                                                                     fiscal::Job job,
                                                                                     const Wanted& wanted) {
  auto work = [this, config = std::move(config), job = std::move(job)] {
    return journal_.with([&](fiscal::Journal& journal) {
      const auto open = fiscal::opener(config);
      return run_with_(config.protocol, open, job, journal, server_daily_report_limit, config.is_network());
    });
  };
  co_return co_await in_turn(pool, std::move(work), wanted);
}

boost::asio::awaitable<FiscalJournal::Outcome> FiscalJournal::check_status(runtime::BlockingPool& pool,
                                                                           fiscal::FiscalConfig config) {
  auto job = fiscal::Job::deserialize(json::Value{{"action", "status"}});
  if (!job) co_return std::unexpected(runtime::WorkerFailed{"status job"});
  auto work = [this, config = std::move(config), job = std::move(*job)] {
    return journal_.with([&](fiscal::Journal&) {
      fiscal::Journal own;
      const auto open = fiscal::opener(config);
      return run_with_(config.protocol, open, job, own, check_daily_report_limit, false);
    });
  };
  auto checked = co_await in_turn(pool, std::move(work), always);
  co_return std::move(*checked);
}

}  // namespace bridge::server

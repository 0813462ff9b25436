// Identification, status, drawer, daily report and non-fiscal printouts.
#include <thread>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/elzab/elzab.hpp"
#include "bridge/fiscal/elzab/receipt_fields.hpp"
#include "bridge/fiscal/elzab_proto/replies.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal::elzab {

namespace {

using Clock = std::chrono::steady_clock;
using stx::Command;
namespace proto = elzab_proto;

}  // namespace

// Asks the device once and caches the result in info_. Only a complete success is stored, so a
// failure at any step makes the next call start again from the probe.
Result<Info> Elzab::identify_device() {
  if (info_) return *info_;
  Info info;
  // Sent with call rather than run: a refusal here is not a failure and only marks the device as
  // not online.
  const auto probe = call(Command::new_("ySR").field('R', "2").bytes(), limits_.reply);
  if (!probe) return std::unexpected(probe.error());
  info.online = probe->ok();

  const auto device = run(Command::new_("XTR"), limits_.reply);
  if (!device) return std::unexpected(device.error());
  info.model = proto::text(*device, 'B');
  info.firmware = proto::text(*device, 'D');

  const auto number = run(Command::new_("FNR"), limits_.reply);
  if (!number) return std::unexpected(number.error());
  info.unique_no = proto::text(*number, 'B');

  auto rates = read_rates();
  if (!rates) return std::unexpected(rates.error());
  info.rates = std::move(*rates);

  // Also sent through call, so an error code in this reply does not fail identification.
  const auto page = call(Command::new_("XHR").field('w', "").bytes(), limits_.reply);
  if (!page) return std::unexpected(page.error());
  info.code_page = proto::code_page(*page);

  info_ = info;
  return info;
}

Result<std::array<std::string, 7>> Elzab::read_rates() {
  const auto reply = run(Command::new_("FTR"), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  return proto::rates(*reply);
}

Result<std::uint32_t> Elzab::read_counter(std::string_view command, std::uint8_t tag, std::string_view what) {
  const auto reply = run(Command::new_(command), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const auto number = proto::counter(*reply, tag);
  // A reply without the counter under tag becomes a protocol error whose detail is what.
  if (!number) return fail(FailureKind::ProtocolError, std::string(what));
  return *number;
}

Result<std::uint32_t> Elzab::receipt_number() { return read_counter("SER", 'J', "receipt number"); }

Result<std::uint32_t> Elzab::report_number() { return read_counter("RNR", 'A', "report number"); }

Result<DeviceStatus> Elzab::read_status() {
  const auto info = identify_device();
  if (!info) return std::unexpected(info.error());
  // The online flag chooses both the command and the layout its flags are read with.
  const auto reply = run(Command::new_(info->online ? "ySR" : "YSR"), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const auto f = proto::status_flags(*reply, info->online ? proto::StatusLayout::Wide : proto::StatusLayout::Short);
  return DeviceStatus{f.receipt_open, f.last_cancelled, f.daily_report_due, f.paper_out};
}

// The outcome is ignored; this only tries to end a printout.
void Elzab::close_nonfiscal() { (void)call(Command::new_("RNP").field('M', "").bytes(), limits_.reply); }

Result<Identity> Elzab::identify() {
  const auto info = identify_device();
  if (!info) return std::unexpected(info.error());
  return Identity{info->model, info->firmware, info->unique_no, info->rates, info->online};
}

Result<void> Elzab::open_drawer() {
  const auto r = run(Command::new_("LDO"), limits_.reply);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::uint32_t> Elzab::daily_report(milliseconds limit) {
  const auto st = read_status();
  if (!st) return std::unexpected(st.error());
  // Refused with the same detail the printer itself gives for 448, before the report number is
  // read.
  if (st->receipt_open) return fail(FailureKind::PrinterBusy, "448");
  const auto before = report_number();
  if (!before) return before;
  if (auto r = run(Command::new_("RRP").field('I', "1").field('J', "1"), limits_.long_reply); !r) {
    return std::unexpected(r.error());
  }
  // The wait starts only after RRP has been answered, so the total time can exceed limit by the
  // reply time.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now_number = report_number();
    if (!now_number) return now_number;
    if (*now_number > *before) return *before;
    if (Clock::now() >= deadline) return fail(FailureKind::PrinterOffline, std::string(report_unfinished));
    std::this_thread::sleep_for(limits_.report_poll);
  }
}

Result<void> Elzab::nonfiscal(const std::vector<std::string>& lines) {
  const auto info = identify_device();
  if (!info) return std::unexpected(info.error());
  const auto begin = Command::new_("RNP").field('K', "");
  if (auto r = run(begin, limits_.reply); !r) {
    // Only the 448 busy failure is taken to mean a printout is already open; any other failure
    // ends the job.
    if (!is_busy_448(r.error())) return std::unexpected(r.error());
    // A printout left open by an earlier job: end it and begin ours.
    close_nonfiscal();
    if (auto again = run(begin, limits_.reply); !again) return std::unexpected(again.error());
  }
  for (const auto& line : lines) {
    std::string text(utf8::first(line, 64));
    // A line that is empty or all white space is sent as one blank.
    if (utf8::trim(text).empty()) text = " ";
    // The N field is AA followed by the line in the device's code page, which is why
    // identify_device must succeed first.
    stx::Bytes value = stx::to_bytes("AA");
    const auto encoded = info->code_page.encode(text);
    value.insert(value.end(), encoded.begin(), encoded.end());
    if (auto r = run(Command::new_("RNP").field('N', value), limits_.reply); !r) {
      // A failed line ends the printout before the error is returned, so the printer is not left
      // inside it.
      close_nonfiscal();
      return std::unexpected(r.error());
    }
  }
  // The closing step gets the longer reply limit.
  if (auto r = run(Command::new_("RNP").field('M', ""), limits_.long_reply); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace bridge::fiscal::elzab

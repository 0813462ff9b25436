// Each dialog against its emulated scale, over TCP and over the pty: reading until a
// weight stands, read_once, the commands, and scales that misbehave.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <memory>

#include "emulators/scale_emulators.hpp"
#include "fixture.hpp"
#include "peers/terminal.hpp"

namespace {

using namespace scale_test;
using bridge::scale::run_action;
using emulators::CasScale;
using emulators::DevicePeer;
using emulators::LineScale;
using emulators::NciScale;
using emulators::ScaleDevice;
using emulators::ToledoScale;
using Clock = std::chrono::steady_clock;

// Every TEST_P below runs once over TCP and once over the pseudo-terminal.
class Devices : public ::testing::TestWithParam<Transport> {};

// The name generator turns each transport into a readable suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Both, Devices, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) { return transport_name(info.param); });

// One emulated scale of each dialog, asked for a line with "P" and CR when it sends text.
struct Kind {
  const char* name;
  Protocol protocol;
  // Builds a fresh emulator for each case, so settings and request counts never carry over from
  // one case to the next.
  std::function<std::unique_ptr<ScaleDevice>()> make;
};

// The continuous scale is told to answer only on "P\r"; config_of sends that same text, so the
// scale is polled rather than left to send on its own.
const Kind kKinds[] = {
    {"cas", Protocol::Cas, [] { return std::make_unique<CasScale>(); }},
    {"toledo", Protocol::Toledo, [] { return std::make_unique<ToledoScale>(); }},
    {"nci", Protocol::Nci, [] { return std::make_unique<NciScale>(); }},
    {"continuous", Protocol::Continuous,
     [] {
       auto s = std::make_unique<LineScale>();
       s->request = "P\r";
       return s;
     }},
};

// Only the continuous protocol needs an explicit request text; the other dialogs send their own
// fixed polls.
ScaleConfig config_of(const Kind& kind, const DevicePeer& peer, Transport transport) {
  auto cfg = config_for(peer, transport, kind.protocol);
  if (kind.protocol == Protocol::Continuous) cfg.request = "P\r";
  return cfg;
}

// Checks every dialog in both units: read and read_once must each report 1234 g as stable.
TEST_P(Devices, EveryDialogReadsAStableWeightInKilogramsAndPounds) {
  for (const auto& kind : kKinds) {
    for (const bool pounds : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (pounds ? " lb" : " kg"));
      auto scale = kind.make();
      scale->grams = 1234;
      scale->pounds = pounds;
      DevicePeer peer(*scale);
      const auto cfg = config_of(kind, peer, GetParam());
      // Shown as 2.72 lb: 1233.77 g.
      EXPECT_EQ(run_action(cfg, "read", 2s, kFast), weight(1234, true));
      EXPECT_EQ(run_action(cfg, "read_once", 2s, kFast), weight(1234, true));
      // Two links for two actions: each action opens its own link and does not keep it for the
      // next.
      EXPECT_EQ(peer.links_opened(), 2);
    }
  }
}

TEST_P(Devices, EveryDialogWaitsForAMovingWeightToStand) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto scale = kind.make();
    scale->grams = 2000;
    // The first three weighings report motion and the fourth stands, so four weighing requests are
    // expected below.
    scale->moving_for = 3;
    DevicePeer peer(*scale);
    EXPECT_EQ(run_action(config_of(kind, peer, GetParam()), "read", 2s, kFast), weight(2000, true));
    // The weighing request each dialog sends, used to count the polls.
    const std::string weighing = kind.protocol == Protocol::Cas          ? "\x11"
                                 : kind.protocol == Protocol::Toledo     ? "W"
                                 : kind.protocol == Protocol::Nci        ? "W\r"
                                                                         : "P\r";
    peer.with_device([&] {
      EXPECT_EQ(scale->count(weighing), 4u);
      if (kind.protocol == Protocol::Cas) {
        // A CAS scale also receives its other request byte once per weighing, so that count is
        // four as well.
        EXPECT_EQ(scale->count("\x05"), 4u);
      }
      // Polling scales are asked again only after the pause; a text scale at once.
      if (kind.protocol != Protocol::Continuous) {
        // Each repeat of the first request must come at least poll_pause after the request before
        // it, with 1ms allowed for timer slack.
        for (std::size_t i = 1; i < scale->requests.size(); ++i) {
          if (scale->requests[i].bytes != scale->requests[0].bytes) continue;
          EXPECT_GE(scale->requests[i].at - scale->requests[i - 1].at, kFast.poll_pause - 1ms);
        }
      }
    });
  }
}

TEST_P(Devices, AWeightThatNeverStandsIsAnsweredMovingAtTheDeadline) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto scale = kind.make();
    scale->grams = 500;
    // Each weighing in motion reports one gram more than the last, so the read can only end at its
    // 300ms deadline and report the last weight it saw.
    scale->never_settles = true;
    DevicePeer peer(*scale);
    const auto cfg = config_of(kind, peer, GetParam());

    const auto start = Clock::now();
    const Value got = run_action(cfg, "read", 300ms, kFast);
    const auto took = Clock::now() - start;
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["stable"], false);
    EXPECT_GE(took, 300ms);
    // The upper bound allows for a CAS acknowledgement wait that was already under way at the
    // deadline, plus 500ms of slack.
    EXPECT_LT(took, 300ms + kFast.cas_ack_max + 500ms);
    if (kind.protocol == Protocol::Toledo) {
      EXPECT_EQ(got["grams"], nullptr);  // its motion frame carries no weight
    } else {
      // The last weight seen: each weighing in motion is a gram heavier.
      const auto polls = peer.with_device([&] { return scale->requests.size(); });
      EXPECT_GT(got["grams"].get<std::int64_t>(), 500);
      EXPECT_LE(got["grams"].get<std::int64_t>(), 500 + static_cast<std::int64_t>(polls));
    }
  }
}

// read_once returns the first weight as soon as it arrives, even one marked as moving. The first
// weighing already reports a gram more, so the result is 501 with stable false.
TEST_P(Devices, ReadOnceDoesNotWaitForAMarkedWeightToStand) {
  for (const auto& kind : kKinds) {
    if (kind.protocol == Protocol::Toledo) continue;  // its motion has no weight: below
    SCOPED_TRACE(kind.name);
    auto scale = kind.make();
    scale->grams = 500;
    scale->never_settles = true;
    DevicePeer peer(*scale);
    EXPECT_EQ(run_action(config_of(kind, peer, GetParam()), "read_once", 2s, kFast), weight(501, false));
  }
  ToledoScale toledo;
  toledo.never_settles = true;
  DevicePeer peer(toledo);
  // A Toledo motion frame carries no weight: read_once answers with no weight after exactly one
  // "W".
  EXPECT_EQ(run_action(config_for(peer, GetParam(), Protocol::Toledo), "read_once", 2s, kFast), no_weight());
  EXPECT_EQ(peer.with_device([&] { return toledo.count("W"); }), 1u);
}

TEST_P(Devices, ReadOnceGivesUpOnBareWeightsThatKeepChangingAtItsOwnLimit) {
  LineScale scale;
  scale.request = "P\r";
  // Plain lines carry no stability mark. A weight that keeps changing never gives equal readings
  // in a row, so read_once can only stop at read_once_max.
  scale.format = LineScale::Format::Plain;
  scale.grams = 900;
  scale.never_settles = true;
  DevicePeer peer(scale);
  auto cfg = config_for(peer, GetParam(), Protocol::Continuous);
  cfg.request = "P\r";
  const auto start = Clock::now();
  const Value got = run_action(cfg, "read_once", 30s, kFast);
  const auto took = Clock::now() - start;
  EXPECT_EQ(got["stable"], false);
  EXPECT_GT(got["grams"].get<std::int64_t>(), 900);
  // Ending at or after read_once_max but well before 30s shows that read_once's own limit applied,
  // not the action deadline.
  EXPECT_GE(took, kFast.read_once_max);
  EXPECT_LT(took, 10s) << "the action's own limit is far off";
}

TEST_P(Devices, OverloadAndBelowZeroAreHeldUntilTheDeadlineUnderRead) {
  for (const auto& kind : kKinds) {
    // Overload and below zero each use the dialog's own flag; continuous lines are covered
    // elsewhere.
    if (kind.protocol == Protocol::Continuous) continue;  // below: its lines are bare or marked
    for (const bool over : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (over ? " overload" : " under"));
      auto scale = kind.make();
      scale->overload = over;
      scale->grams = over ? 20000 : -500;
      DevicePeer peer(*scale);
      const auto cfg = config_of(kind, peer, GetParam());
      const Value want = error(over ? "scale_overload" : "scale_under");

      // Under read_once at once, far from the action's limit.
      auto start = Clock::now();
      // read_once reports overload or under-zero as soon as it sees it.
      EXPECT_EQ(run_action(cfg, "read_once", 30s, kFast), want);
      EXPECT_LT(Clock::now() - start, 10s);
      start = Clock::now();
      // read keeps polling until the deadline in case the condition clears, and only then reports
      // the error; the elapsed time must reach 200ms.
      EXPECT_EQ(run_action(cfg, "read", 200ms, kFast), want);
      EXPECT_GE(Clock::now() - start, 200ms);
    }
  }
}

TEST_P(Devices, ToledoCommandsChangeWhatTheScaleWeighs) {
  ToledoScale scale;
  scale.grams = 1500;
  DevicePeer peer(scale);
  const auto cfg = config_for(peer, GetParam(), Protocol::Toledo);

  // Taring at 1500 g: the next read is 0 net and marked tared. Raising the load to 1750 g then
  // reads 250 net.
  EXPECT_EQ(run_action(cfg, "tare", 2s, kFast), kDone);
  EXPECT_EQ(run_action(cfg, "read", 2s, kFast), weight(0, true, true));
  peer.with_device([&] { scale.grams = 1750; });
  EXPECT_EQ(run_action(cfg, "read", 2s, kFast), weight(250, true, true));
  EXPECT_EQ(run_action(cfg, "clear_tare", 2s, kFast), kDone);
  EXPECT_EQ(run_action(cfg, "read", 2s, kFast), weight(1750, true));
  // After clear_tare the gross 1750 g is back; zero then moves the zero point, so the read gives 0
  // with no tare mark.
  EXPECT_EQ(run_action(cfg, "zero", 2s, kFast), kDone);
  EXPECT_EQ(run_action(cfg, "read", 2s, kFast), weight(0, true));
  peer.with_device([&] {
    // Each command was sent exactly once with its own bytes; only the tare command ends in CR.
    EXPECT_EQ(scale.count("T\r"), 1u);
    EXPECT_EQ(scale.count("C"), 1u);
    EXPECT_EQ(scale.count("Z"), 1u);
  });

  peer.with_device([&] { scale.never_settles = true; });
  // While the weight moves, zero and tare are refused as unstable and the scale's tare stays
  // unset.
  EXPECT_EQ(run_action(cfg, "zero", 2s, kFast), error("scale_unstable"));
  EXPECT_EQ(run_action(cfg, "tare", 2s, kFast), error("scale_unstable"));
  EXPECT_EQ(peer.with_device([&] { return scale.tare; }), 0);
}

TEST_P(Devices, NciZerosWithZAndCarriageReturn) {
  NciScale scale;
  scale.grams = 800;
  DevicePeer peer(scale);
  const auto cfg = config_for(peer, GetParam(), Protocol::Nci);
  EXPECT_EQ(run_action(cfg, "read", 2s, kFast), weight(800, true));
  // NCI zeroes with "Z\r", sent once; the reading goes from 800 g to 0.
  EXPECT_EQ(run_action(cfg, "zero", 2s, kFast), kDone);
  EXPECT_EQ(run_action(cfg, "read", 2s, kFast), weight(0, true));
  EXPECT_EQ(peer.with_device([&] { return scale.count("Z\r"); }), 1u);

  peer.with_device([&] { scale.never_settles = true; });
  // As on Toledo, zero is refused while the weight moves.
  EXPECT_EQ(run_action(cfg, "zero", 2s, kFast), error("scale_unstable"));
}

TEST_P(Devices, ACommandTheScaleDoesNotAnswerIsOfflineWithinTheCommandLimit) {
  ToledoScale scale;
  scale.silent = true;
  DevicePeer peer(scale);
  const auto start = Clock::now();
  // A scale that never answers the tare command is reported offline after command_max, far below
  // the 30s action limit.
  EXPECT_EQ(run_action(config_for(peer, GetParam(), Protocol::Toledo), "tare", 30s, kFast), error("scale_offline"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kFast.command_max);
  EXPECT_LT(took, 10s) << "the action's own limit is far off";
}

TEST_P(Devices, FaultsOfTheLine) {
  struct Fault {
    const char* name;
    std::function<void(ScaleDevice&)> set;
    // One flag per dialog: true means that dialog still reads 1234 g despite the fault.
    bool cas, toledo, nci, continuous;  // which dialogs still read the weight
    // Empty for the late fault, where every dialog still reads the weight.
    const char* otherwise;              // the error code of the others
  };
  const std::vector<Fault> faults = {
      {"silent", [](ScaleDevice& s) { s.silent = true; }, false, false, false, false, "scale_offline"},
      {"late", [](ScaleDevice& s) { s.delay = 60ms; }, true, true, true, true, ""},
      {"half frames", [](ScaleDevice& s) { s.half_frames = true; }, false, false, false, false, "scale_offline"},
      {"unreadable", [](ScaleDevice& s) { s.garbage = true; }, false, false, false, false, "scale_bad_reading"},
      // Toledo and NCI readers drop bit 7; a CAS frame or a text line with it set reads as nothing.
      {"bit 7", [](ScaleDevice& s) { s.high_bit = true; }, false, true, true, false, "scale_bad_reading"},
  };
  for (const auto& fault : faults) {
    for (const auto& kind : kKinds) {
      SCOPED_TRACE(std::string(fault.name) + " " + kind.name);
      auto scale = kind.make();
      scale->grams = 1234;
      fault.set(*scale);
      DevicePeer peer(*scale);
      // Picks this dialog's flag from the fault row.
      const bool reads = kind.protocol == Protocol::Cas      ? fault.cas
                         : kind.protocol == Protocol::Toledo ? fault.toledo
                         : kind.protocol == Protocol::Nci    ? fault.nci
                                                             : fault.continuous;
      const auto start = Clock::now();
      // A 400ms deadline per case keeps the twenty dialog and fault combinations short.
      const Value got = run_action(config_of(kind, peer, GetParam()), "read", 400ms, kFast);
      if (reads) {
        EXPECT_EQ(got, weight(1234, true));
      } else {
        EXPECT_EQ(got, error(fault.otherwise));
      }
      // Answered within the limit, a CAS scale's ACK wait and one slow read more.
      EXPECT_LT(Clock::now() - start, 400ms + kFast.cas_ack_max + 500ms);
    }
  }
}

TEST_P(Devices, ACasScaleThatIgnoresEnquiriesIsOfflineAfterTheAckWait) {
  CasScale scale;
  scale.ignore_enq = true;
  DevicePeer peer(scale);
  const auto start = Clock::now();
  // When ENQ is ignored, the read is offline once cas_ack_max has passed, not at its 30s limit.
  EXPECT_EQ(run_action(config_for(peer, GetParam(), Protocol::Cas), "read", 30s, kFast), error("scale_offline"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kFast.cas_ack_max);
  EXPECT_LT(took, 10s) << "the action's own limit is far off";
  // The weighing request is never sent without an acknowledgement first.
  EXPECT_EQ(peer.with_device([&] { return scale.count("\x11"); }), 0u);
}

TEST_P(Devices, TextScaleCountsEqualBareWeightsUpToTheStableCount) {
  struct Case {
    LineScale::Format format;
    std::uint8_t stable_count;
    std::size_t lines;  // asked for before the weight stands
  };
  // The expected number of requests: Plain with count 2 or 0 needs two lines, and Bare with count
  // 3 needs three. Bare with 9 stands after five, and a tagged "ST" line stands at once.
  const Case cases[] = {
      {LineScale::Format::Plain, 2, 2}, {LineScale::Format::Plain, 0, 2}, {LineScale::Format::Bare, 3, 3},
      {LineScale::Format::Bare, 9, 5},  {LineScale::Format::Tagged, 5, 1},  // "ST" speaks for itself
  };
  for (const auto& c : cases) {
    // Encodes the format and the count into one number for the trace, for example 209 for format 2
    // with count 9.
    SCOPED_TRACE(static_cast<int>(c.format) * 100 + c.stable_count);
    LineScale scale;
    scale.request = "P\r";
    scale.format = c.format;
    scale.grams = 12340;
    DevicePeer peer(scale);
    auto cfg = config_for(peer, GetParam(), Protocol::Continuous);
    cfg.request = "P\r";
    // The number of equal unmarked readings required before the weight counts as standing.
    cfg.stable_count = c.stable_count;
    EXPECT_EQ(run_action(cfg, "read", 2s, kFast), weight(12340, true));
    EXPECT_EQ(peer.with_device([&] { return scale.count("P\r"); }), c.lines);
    // Bare weights are counted under read_once too.
    EXPECT_EQ(run_action(cfg, "read_once", 2s, kFast), weight(12340, true));
    // The count accumulates on the same emulator, so a read_once asking as many lines as read
    // doubles it.
    EXPECT_EQ(peer.with_device([&] { return scale.count("P\r"); }), 2 * c.lines);
  }
}

TEST_P(Devices, TextScaleThatSendsByItselfIsReadLineByLine) {
  struct Case {
    LineScale::Format format;
    bool settles;
    Value want;
  };
  const Case cases[] = {
      {LineScale::Format::Tagged, true, weight(750, true)},
      {LineScale::Format::Plain, true, weight(750, true)},
      {LineScale::Format::Bare, true, weight(750, true)},
      // A burst that keeps moving, then silence: the last line at the deadline.
      {LineScale::Format::Plain, false, weight(760, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format) * 10 + c.settles);
    LineScale scale;
    scale.format = c.format;
    scale.grams = 750;
    // The scale sends ten lines on its own, each ending in CR, without being polled.
    scale.stream_lines = 10;
    scale.line_end = "\r";
    if (!c.settles) scale.never_settles = true;
    else scale.moving_for = 4;
    DevicePeer peer(scale);
    // In the moving case each line is a gram heavier: ten lines run from 751 to 760, and the last
    // one is held until the 300ms deadline.
    EXPECT_EQ(run_action(config_for(peer, GetParam(), Protocol::Continuous), "read", 300ms, kFast), c.want);
  }
}

TEST_P(Devices, ALinkLostDuringAReadIsOfflineAtOnce) {
  // Dropped after answering the first "W" with motion: a TCP peer closes, a pty stays
  // silent until the deadline.
  class Dropping final : public emulators::Device {
   public:
    // Ignores whatever was asked and answers the first poll with a motion frame before dropping
    // the line.
    void on_bytes(std::span<const std::uint8_t>, emulators::Wire& wire) override {
      wire.send(std::string{"\x02?A\r"});
      wire.drop();
    }
  } device;
  DevicePeer peer(device);
  const auto cfg = config_for(peer, GetParam(), Protocol::Toledo);
  const bool tcp = GetParam() == Transport::Tcp;
  const auto start = Clock::now();
  // The deadline differs by transport: over TCP the close must be detected long before 30s. A pty
  // gives no close, so 1s keeps the wait short.
  const Value got = run_action(cfg, "read", tcp ? 30s : 1s, kFast);
  if (tcp) {
    EXPECT_EQ(got, error("scale_offline"));
    EXPECT_LT(Clock::now() - start, 10s) << "not at the deadline";
  } else {
    EXPECT_EQ(got, no_weight());  // the motion frame, held to the deadline
  }
}

// A USB adapter pulled during a read: the serial line is hung up, and the link says so
// within a read, as a TCP peer that closes. The weight in motion held before does not
// stand in for the scale that is gone.
TEST(ScaleHungUpLine, IsOfflineAtOnce) {
  // Hanging up a terminal needs CAP_SYS_ADMIN, so the test is skipped without it.
  if (!peers::can_hang_up()) GTEST_SKIP() << "hanging up a terminal takes CAP_SYS_ADMIN";
  // Answers the first "W" with motion and is pulled at the second.
  class Pulled final : public emulators::Device {
   public:
    // Set from the device's own context through with_device, because the pty path is known only
    // once the peer exists.
    std::string path;
    int requests = 0;
    void on_bytes(std::span<const std::uint8_t>, emulators::Wire& wire) override {
      // Answers the first request with a motion frame and hangs the line up on the second, during
      // a read that is already in progress.
      if (++requests == 1) {
        wire.send(std::string{"\x02?A\r"});
      } else if (requests == 2) {
        peers::hang_up(path);
      }
    }
  } device;
  DevicePeer peer(device);
  peer.with_device([&] { device.path = peer.pty_path(); });
  // Adds up user and system CPU time for the calling thread only, as seconds plus microseconds
  // from getrusage.
  const auto thread_cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = thread_cpu();
  // The motion frame read before the hang-up must not be reported; the hang-up must end the read
  // as scale_offline.
  EXPECT_EQ(run_action(config_for(peer, Transport::Pty, Protocol::Toledo), "read", 4s, kFast), error("scale_offline"));
  // Less than 2s of CPU during a read with a 4s deadline: the hung-up line must not be read in a
  // busy loop.
  EXPECT_LT(thread_cpu() - before, 2s) << "the dead line was read at full speed";
  // At least two requests show that the hang-up did happen mid-read.
  EXPECT_GE(peer.with_device([&] { return device.requests; }), 2);
}

}  // namespace

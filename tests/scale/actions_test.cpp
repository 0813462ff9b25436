// The action texts, what each scale offers, and the one-at-a-time rule of the actions.

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "emulators/scale_emulators.hpp"
#include "fixture.hpp"
#include "peers/loopback.hpp"

namespace {

using namespace scale_test;
using bridge::scale::run_action;
using emulators::DevicePeer;
using emulators::ToledoScale;

// Builds the reply expected from "info": ok set to true, the configured name, the protocol text
// and an object of four capability flags, given here in the order of the parameters after the
// protocol.
Value info(const char* name, const char* protocol, bool stable_flag, bool zero, bool tare, bool clear_tare) {
  return {{"capabilities", {{"clear_tare", clear_tare}, {"stable_flag", stable_flag}, {"tare", tare}, {"zero", zero}}},
          {"name", name},
          {"ok", true},
          {"protocol", protocol}};
}

// Runs "info" for each protocol over one peer and checks both the reply and that no action opened
// a link to the emulated scale.
TEST(Actions, InfoTellsWhatEachScaleOffersWithoutTouchingIt) {
  ToledoScale scale;
  DevicePeer peer(scale);
  struct Case {
    Protocol protocol;
    bool simulator;
    Value want;
  };
  const Case cases[] = {
      {Protocol::Toledo, false, info("Counter", "toledo", true, true, true, true)},
      {Protocol::Nci, false, info("Counter", "nci", true, true, false, false)},
      {Protocol::Cas, false, info("Counter", "cas", true, false, false, false)},
      {Protocol::Continuous, false, info("Counter", "continuous", false, false, false, false)},
      {Protocol::Cas, true, info("Counter", "simulator", true, true, true, true)},
  };
  for (const auto& c : cases) {
    auto cfg = config_for(peer, Transport::Tcp, c.protocol);
    // A simulator link overrides the configured protocol: this CAS case must report "simulator"
    // with every capability true.
    if (c.simulator) cfg.link.value = ScaleLink::Simulator{355};
    EXPECT_EQ(run_action(cfg, "info", 1s, kFast), c.want);
  }
  // Zero links after all five cases shows "info" is answered from the configuration alone.
  EXPECT_EQ(peer.links_opened(), 0);
}

TEST(Actions, CommandsAScaleDoesNotOfferAndUnknownActionsOpenNothing) {
  ToledoScale scale;
  DevicePeer peer(scale);
  struct Case {
    Protocol protocol;
    const char* action;
    const char* error;
  };
  // Action names are matched exactly, so a different case, a leading or trailing space, an empty
  // name or an unknown word each give bad_job. A command the protocol does not offer gives
  // scale_unsupported.
  const Case cases[] = {
      {Protocol::Cas, "tare", "scale_unsupported"},        {Protocol::Cas, "zero", "scale_unsupported"},
      {Protocol::Cas, "clear_tare", "scale_unsupported"},  {Protocol::Continuous, "tare", "scale_unsupported"},
      {Protocol::Continuous, "zero", "scale_unsupported"}, {Protocol::Nci, "tare", "scale_unsupported"},
      {Protocol::Nci, "clear_tare", "scale_unsupported"},  {Protocol::Toledo, "READ", "bad_job"},
      {Protocol::Toledo, " read", "bad_job"},              {Protocol::Toledo, "read ", "bad_job"},
      {Protocol::Toledo, "Info", "bad_job"},               {Protocol::Toledo, "", "bad_job"},
      {Protocol::Toledo, "weigh", "bad_job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case runs over both transports; the single links_opened check below covers all of them,
    // so neither error path may open a link.
    for (const auto transport : {Transport::Tcp, Transport::Pty}) {
      EXPECT_EQ(run_action(config_for(peer, transport, c.protocol), c.action, 1s, kFast), error(c.error));
    }
  }
  EXPECT_EQ(peer.links_opened(), 0);
}

TEST(Actions, ALinkThatCannotBeOpenedIsOffline) {
  ScaleConfig cfg;
  cfg.name = "Counter";
  cfg.protocol = Protocol::Toledo;
  // Three ways of failing to open: a refused TCP port, a device path that does not exist, and a
  // device that opens but rejects the speed.
  const ScaleLink links[] = {
      {ScaleLink::Network{"127.0.0.1", peers::closed_port()}},
      {ScaleLink::Serial{"/nonexistent/ttyUSB0", 9600}},
      {ScaleLink::Serial{"/dev/null", 4800}},  // opened, then refused for its speed
  };
  for (const auto& link : links) {
    cfg.link = link;
    // Reads and commands alike must report scale_offline, whatever the failure was.
    for (const char* action : {"read", "read_once", "zero"}) {
      EXPECT_EQ(run_action(cfg, action, 1s, kFast), error("scale_offline")) << action;
    }
  }
}

TEST(Actions, OnlyTheUnsupportedKindOfLinkErrorIsNotOffline) {
  using bridge::fiscal::link::ErrorKind;
  using bridge::fiscal::link::IoError;
  using bridge::fiscal::link::os_error;
  // io_error maps only the Unsupported kind, ENOSYS and EOPNOTSUPP to scale_unsupported. Timeouts,
  // invalid input, refused connections and EIO all become scale_offline.
  EXPECT_EQ(bridge::scale::io_error(IoError{ErrorKind::Unsupported, "not supported by this protocol"}),
            error("scale_unsupported"));
  EXPECT_EQ(bridge::scale::io_error(os_error(ENOSYS)), error("scale_unsupported"));
  EXPECT_EQ(bridge::scale::io_error(os_error(EOPNOTSUPP)), error("scale_unsupported"));
  for (const IoError& e : {IoError{ErrorKind::TimedOut, "no reading"}, IoError{ErrorKind::InvalidInput, "unsupported speed"},
                           os_error(ETIMEDOUT), os_error(ECONNREFUSED), os_error(EIO)}) {
    EXPECT_EQ(bridge::scale::io_error(e), error("scale_offline")) << e.text;
  }
}

TEST(Actions, OnlyOneActionTalksToAScaleAtATime) {
  ToledoScale scale;
  // With a weight that never stands, a read can only end at its 30s deadline, so both reads stay
  // in progress while the checks below run.
  scale.never_settles = true;
  DevicePeer peer(scale);
  const auto cfg = config_for(peer, Transport::Tcp, Protocol::Toledo);

  // Two reads that cannot end while the weight moves.
  auto first = std::async(std::launch::async, [&] { return run_action(cfg, "read", 30s, kFast); });
  auto second = std::async(std::launch::async, [&] { return run_action(cfg, "read", 30s, kFast); });
  // Both reads are under way while the scale answers a run of polls; a read that did
  // not wait for the other would have opened its own link long before the last.
  ASSERT_TRUE(peer.wait_until([&](const DevicePeer::Links& links) {
    // The wait ends on either outcome: a second link, which would mean the reads overlapped, or
    // ten polls on one link. The next line then tells them apart.
    return links.opened > 1 || scale.requests.size() >= 10;
  }));
  EXPECT_EQ(peer.links_opened(), 1);
  // "info" never waits for them: answered while both are still on.
  EXPECT_EQ(run_action(cfg, "info", 1s, kFast)["ok"], true);
  // Both reads are still pending after "info" returned, so "info" skipped the queue rather than
  // waiting its turn.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  // Once the weight stands, the read talking to the scale ends, then the other.
  peer.with_device([&] { scale.never_settles = false; });
  // Both reads end soon after the weight stands; get() waits for the second one, which runs only
  // after the first has let go.
  for (auto* read : {&first, &second}) {
    const Value got = read->get();
    EXPECT_EQ(got["ok"], true) << got;
    EXPECT_EQ(got["stable"], true) << got;
  }
  // The second read opened its link once the first had ended, and asked on it.
  EXPECT_EQ(peer.links_opened(), 2);
  // Requests are tagged with the link they came on: the first poll on link 1 and the last on link
  // 2 show that the reads ran one after the other.
  peer.with_device([&] {
    ASSERT_FALSE(scale.requests.empty());
    EXPECT_EQ(scale.requests.front().link, 1);
    EXPECT_EQ(scale.requests.back().link, 2);
  });
}

}  // namespace

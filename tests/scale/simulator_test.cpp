// The simulated scale: a fixed gross weight, a tare that "tare" toggles, a short
// motion after each command, and its capacity.

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"

namespace {

using namespace scale_test;
using bridge::scale::run_action;

// The simulated weight moves for `sim_settle` after each command. Read with a settle
// time that no test outlasts, the weight right after a command is in motion however
// slowly the test runs; read with kFast after sleeping kFast.sim_settle, it stands.
const bridge::scale::Timing kMoving = [] {
  auto timing = kFast;
  timing.sim_settle = std::chrono::hours(1);
  return timing;
}();

ScaleConfig simulator(const char* name, std::uint32_t grams) {
  ScaleConfig c;
  c.name = name;
  c.link.value = ScaleLink::Simulator{grams};
  return c;
}

TEST(Simulator, TareTogglesAndTheWeightMovesBrieflyAfterEachCommand) {
  const auto scale = simulator("sim toggle", 355);
  EXPECT_EQ(run_action(scale, "read", 4s, kFast), weight(355, true));

  EXPECT_EQ(run_action(scale, "tare", 4s, kFast), kDone);
  EXPECT_EQ(run_action(scale, "read", 4s, kMoving), weight(330, false, true));
  EXPECT_EQ(run_action(scale, "read_once", 4s, kMoving), weight(330, false, true));
  std::this_thread::sleep_for(kFast.sim_settle);
  EXPECT_EQ(run_action(scale, "read", 4s, kFast), weight(330, true, true));

  EXPECT_EQ(run_action(scale, "tare", 4s, kFast), kDone);  // a second tare clears it
  std::this_thread::sleep_for(kFast.sim_settle);
  EXPECT_EQ(run_action(scale, "read", 4s, kFast), weight(355, true));

  for (const char* clears : {"zero", "clear_tare"}) {
    EXPECT_EQ(run_action(scale, "tare", 4s, kFast), kDone);
    EXPECT_EQ(run_action(scale, clears, 4s, kFast), kDone);
    EXPECT_EQ(run_action(scale, "read", 4s, kMoving), weight(355, false)) << clears;
  }
}

TEST(Simulator, EachScaleNameKeepsItsOwnTare) {
  EXPECT_EQ(run_action(simulator("sim one", 100), "tare", 4s, kFast), kDone);
  EXPECT_EQ(run_action(simulator("sim one", 100), "read", 4s, kMoving), weight(75, false, true));
  EXPECT_EQ(run_action(simulator("sim two", 100), "read", 4s, kFast), weight(100, true));
}

TEST(Simulator, CapacityAndBelowZero) {
  EXPECT_EQ(run_action(simulator("sim full", 15000), "read", 4s, kFast), weight(15000, true));
  EXPECT_EQ(run_action(simulator("sim over", 15001), "read", 4s, kFast), error("scale_overload"));
  EXPECT_EQ(run_action(simulator("sim over", 15001), "read_once", 4s, kFast), error("scale_overload"));
  EXPECT_EQ(run_action(simulator("sim over", 4294967295u), "read", 4s, kFast), error("scale_overload"));

  const auto light = simulator("sim light", 20);
  EXPECT_EQ(run_action(light, "tare", 4s, kFast), kDone);
  EXPECT_EQ(run_action(light, "read", 4s, kFast), error("scale_under"));
}

}  // namespace

// Scale jobs through the real job server on a loopback port, against emulated scales.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bridge/scale/config.hpp"
#include "emulators/scale_emulators.hpp"
#include "server_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::scale::ScaleConfig;
using bridge::scale::ScaleLink;
using bridge::scale::protocol::Protocol;
using emulators::DevicePeer;

// Points the scale at a loopback network port, so each test can give it the port of its own
// emulated device peer.
ScaleConfig network_scale(Protocol protocol, std::uint16_t port) {
  ScaleConfig scale;
  scale.name = "Counter";
  scale.protocol = protocol;
  scale.link.value = ScaleLink::Network{"127.0.0.1", port};
  return scale;
}

// Each test builds its own paired server with one scale setup, or none, through start.
class ScaleJobs : public ::testing::Test {
 protected:
  // Must run before request, since client_ is set only here, once the server is up and a page has
  // connected with the paired token.
  void start(std::optional<ScaleConfig> scale) {
    auto config = server_test::paired();
    config.scale = std::move(scale);
    server_ = std::make_unique<server_test::RunningServer>(std::move(config));
    auto client = testing_support::WsClient::connect(server_->port, {.target = "/?token=ABCD2345"});
    ASSERT_TRUE(client) << client.error();
    client_ = std::make_unique<testing_support::WsClient>(std::move(*client));
  }
  // A failed request yields "no reply", so a test's comparison fails without dereferencing an
  // error.
  std::string request(const std::string& text) { return client_->request(text).value_or("no reply"); }

  std::unique_ptr<server_test::RunningServer> server_;
  std::unique_ptr<testing_support::WsClient> client_;
};

TEST_F(ScaleJobs, AnythingButAnActionTextReadsTheWeight) {
  emulators::ToledoScale toledo;
  toledo.grams = 1234;
  DevicePeer peer(toledo);
  start(network_scale(Protocol::Toledo, peer.port()));

  // Jobs with no scale field, a null one, a non-object, or an action that is not a text all read
  // the weight like an explicit "read".
  for (const char* job : {R"({"type":"scale"})", R"({"type":"scale","scale":null})", R"({"type":"scale","scale":{}})",
                          R"({"type":"scale","scale":{"action":5}})", R"({"type":"scale","scale":{"action":null}})",
                          R"({"type":"scale","scale":"tare"})", R"({"type":"scale","scale":["tare"]})",
                          R"({"type":"scale","scale":{"action":"read"}})"}) {
    EXPECT_EQ(request(job), R"({"grams":1234,"net":false,"ok":true,"stable":true})") << job;
  }
  // None of those jobs may have sent the tare command to the device.
  EXPECT_EQ(peer.with_device([&] { return toledo.count("T\r"); }), 0u);

  EXPECT_EQ(request(R"({"type":"scale","scale":{"action":"tare"}})"), R"({"ok":true})");
  // Exactly one tare command reaches the device for the one tare job.
  EXPECT_EQ(peer.with_device([&] { return toledo.count("T\r"); }), 1u);
  // After the tare the emulator reports zero grams as a net weight.
  EXPECT_EQ(request(R"({"type":"scale"})"), R"({"grams":0,"net":true,"ok":true,"stable":true})");
  // The text goes to the scale as it is; the scale refuses what it does not know.
  EXPECT_EQ(request(R"({"type":"scale","scale":{"action":"Tare"}})"), R"({"error":"bad_job","ok":false})");
  EXPECT_TRUE(server_->log.recent().value().empty()) << "scale jobs are not recorded";
}

TEST_F(ScaleJobs, ASilentScaleIsOffline) {
  emulators::CasScale cas;
  cas.silent = true;
  DevicePeer peer(cas);
  start(network_scale(Protocol::Cas, peer.port()));
  EXPECT_EQ(request(R"({"type":"scale"})"), R"({"error":"scale_offline","ok":false})");
  // The server did ask the silent scale, at least once, before giving up.
  EXPECT_GE(peer.with_device([&] { return cas.count("\x05"); }), 1u);
}

TEST_F(ScaleJobs, NoScaleSetUp) {
  // With no scale configured, both an action job and a plain read are refused the same way.
  start(std::nullopt);
  EXPECT_EQ(request(R"({"type":"scale","scale":{"action":"info"}})"), R"({"error":"no_scale","ok":false})");
  EXPECT_EQ(request(R"({"type":"scale"})"), R"({"error":"no_scale","ok":false})");
}

}  // namespace

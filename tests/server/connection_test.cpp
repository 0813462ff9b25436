#include <gtest/gtest.h>

#include <string>

#include "server_fixture.hpp"
#include "support/ws_client.hpp"

using server_test::paired;
using server_test::RunningServer;
using testing_support::WsClient;
using testing_support::WsOptions;

TEST(Connection, PairedPageGetsStatusReply) {
  RunningServer server(paired());
  auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
  ASSERT_TRUE(client) << client.error();
  auto reply = client->request(R"({"type":"status"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
}

TEST(Connection, WrongCodeGetsExactRefusalBytes) {
  RunningServer server(paired());
  auto answer = testing_support::raw_exchange(
      server.port, testing_support::upgrade_request(server.port, "/?token=WRONG234", std::nullopt));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "HTTP/1.1 403 Forbidden\r\n\r\nnot paired");
}

// The window commands through the command handler of a shell without a display.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/config/config.hpp"
#include "bridge/scale/scale.hpp"
#include "bridge/server/serve.hpp"
#include "headless.hpp"
#include "lib/commands.hpp"
#include "lib/settings.hpp"
#include "server/scripted_fiscal.hpp"
#include "support/fake_printer.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::app::Answer;
using bridge::app::AppState;
using bridge::app::Builder;
using bridge::config::BridgeConfig;
using bridge::config::PrinterConfig;
using bridge::config::PrinterKind;
using bridge::fiscal::FiscalConfig;
using bridge::fiscal::FiscalLink;
using bridge::json::Value;
using testing_support::FakePrinter;

const bridge::app::CommandLimits test_limits{.queue_listing = 300ms, .test_print_retry = 1s};

using testing_support::read_bytes;

Answer error(std::string text) { return std::unexpected(std::move(text)); }

// An `lpstat` of the test's own, first on the search path while it lives.
class FakeLpstat {
 public:
  explicit FakeLpstat(const std::string& body) {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "lpstat") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / "lpstat", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
    ::setenv("PATH", (bin.string() + ":" + old_).c_str(), 1);
  }
  ~FakeLpstat() { ::setenv("PATH", old_.c_str(), 1); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
  std::string old_;
};

PrinterConfig network_printer(std::string role, std::string name, std::uint16_t port) {
  return {std::move(role), std::move(name), {PrinterKind::Network{"127.0.0.1", port}}};
}

// The shell with the program's commands and an AppState of the test's own, whose
// fiscal journal meets the scripted driver.
class WindowCommands : public ::testing::Test {
 protected:
  WindowCommands() {
    BridgeConfig config;
    config.token = "ABCD2345";
    settings_ = bridge::make_shared_locked("config", std::move(config));
    path_ = tmp_.path() / "cfg" / "dozez-udirur.json";
    shell_.app().states().manage(AppState{path_, settings_, log_, fiscal_.journal, listening_});
  }

  Answer call(const std::string& command, const Value& args = Value::object()) { return shell_.call(command, args); }
  BridgeConfig live() { return settings_->copy().value(); }
  void change(const std::function<void(BridgeConfig&)>& f) { ASSERT_TRUE(settings_->with(f)); }
  // A job server on the shared settings, as setup starts it; its port.
  std::optional<std::uint16_t> serve() {
    auto listener = bridge::server::listen_loopback(shell_.app().runtime().executor(), 0);
    if (!listener) return std::nullopt;
    const std::uint16_t port = listener->local_endpoint().port();
    boost::asio::co_spawn(shell_.app().runtime().executor(),
                          bridge::server::serve_on(std::move(*listener), settings_, log_,
                                                   shell_.app().runtime().blocking(), fiscal_.journal),
                          boost::asio::detached);
    return port;
  }

  testing_support::TempDir tmp_;
  fs::path path_;
  bridge::server::SharedConfig settings_;
  bridge::server::JobLog log_;
  server_test::ScriptedFiscal fiscal_;
  std::shared_ptr<bridge::server::ListenState> listening_ = std::make_shared<bridge::server::ListenState>();
  testing_support::Headless shell_{Builder().invoke_handler(bridge::app::command_handler(test_limits))};
};

// ---- status ----

TEST(StatusCommand, RightAfterAFirstStart) {
  testing_support::TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  FakeLpstat lpstat("printf ' Front \\r\\n\\nKitchen\\n'");
  Builder builder;
  builder.invoke_handler(bridge::app::command_handler(test_limits)).setup([](bridge::app::App& app) {
    return bridge::app::setup_with(app, [](auto&&...) {});
  });
  testing_support::Headless shell(std::move(builder));
  ASSERT_TRUE(shell.setup());
  const auto state = shell.app().states().get<AppState>();
  ASSERT_NE(state, nullptr);
  ASSERT_NE(state->fiscal, nullptr);

  const std::string token = state->config->copy()->token;
  const std::string expected = R"({"token":")" + token +
                               R"(","port":17811,"allowed_origins":[],"printers":[],"fiscal":null,"scale":null,)"
                               R"("jobs":[],"system_printers":["Front","Kitchen"],"serial_ports":)" +
                               bridge::json::dump_compact(Value(bridge::scale::serial_ports())) +
                               R"(,"listen_error":null})";
  EXPECT_EQ(shell.call("status", Value::object()), Answer(expected));
}

TEST_F(WindowCommands, StatusShowsSettingsAndJobsInTheirOrder) {
  FakeLpstat lpstat("exit 3");
  change([](BridgeConfig& c) {
    c.port = 18000;
    c.allowed_origins = {"https://pos.example"};
    c.printers = {network_printer("receipt", "Front", 9100), {"bar", "Bar", {PrinterKind::System{"bar_q"}}}};
    c.fiscal = FiscalConfig{"posnet", "Till FP", {FiscalLink::Serial{"/dev/ttyUSB0", 9600}}};
    bridge::scale::ScaleConfig scale;
    scale.name = "Deli";
    scale.link.value = bridge::scale::ScaleLink::Simulator{355};
    c.scale = scale;
  });
  ASSERT_TRUE(log_.push({1700000000, "receipt", "Front", 12, true, 1, std::nullopt}));
  ASSERT_TRUE(log_.push({1700000005, "fiscal receipt", "Till FP", 0, false, 1, "paper_out"}));

  const auto config = live();
  const std::string expected =
      R"({"token":"ABCD2345","port":18000,"allowed_origins":["https://pos.example"],)"
      R"("printers":[{"role":"receipt","name":"Front","kind":"network","host":"127.0.0.1","port":9100},)"
      R"({"role":"bar","name":"Bar","kind":"system","queue":"bar_q"}],)"
      R"("fiscal":{"protocol":"posnet","name":"Till FP","link":"serial","path":"/dev/ttyUSB0","baud":9600},)"
      R"("scale":)" +
      bridge::json::dump_compact(bridge::scale::to_json(*config.scale)) +
      R"(,"jobs":[{"at":1700000005,"role":"fiscal receipt","printer":"Till FP","bytes":0,"ok":false,"attempts":1,)"
      R"("error":"paper_out"},{"at":1700000000,"role":"receipt","printer":"Front","bytes":12,"ok":true,"attempts":1,)"
      R"("error":null}],"system_printers":[],"serial_ports":)" +
      bridge::json::dump_compact(Value(bridge::scale::serial_ports())) + R"(,"listen_error":null})";
  EXPECT_EQ(call("status"), Answer(expected));
}

// The page shows this text where the address would be: staff learn that the point of
// sale cannot connect, and why.
TEST_F(WindowCommands, StatusSaysWhyTheJobServerDoesNotListen) {
  FakeLpstat lpstat("exit 3");
  namespace errc = boost::system::errc;
  const struct {
    std::uint16_t port;
    boost::system::error_code error;
    const char* shown;
  } cases[] = {
      {17811, errc::make_error_code(errc::address_in_use), "port 17811 is in use by another program"},
      {80, errc::make_error_code(errc::permission_denied), "port 80 cannot be opened (Permission denied)"},
  };
  // Listening, or not yet tried: nothing to say.
  EXPECT_EQ(bridge::json::Ordered::parse(call("status").value()).at("listen_error"), nullptr);
  for (const auto& c : cases) {
    listening_->failed({c.port, c.error});
    const auto status = call("status");
    ASSERT_TRUE(status.has_value()) << status.error();
    const auto reply = bridge::json::Ordered::parse(*status);
    EXPECT_EQ(reply.at("listen_error"), c.shown);
    // Added last: what the page read before keeps its place.
    EXPECT_EQ(std::prev(reply.end()).key(), "listen_error");
  }
}

TEST_F(WindowCommands, StatusDoesNotWaitForAPrintSystemThatNeverAnswers) {
  // Hangs until the test lets it go, then ends on its own and leaves a mark: it is
  // never killed.
  FakeLpstat lpstat("while [ ! -e \"$0.go\" ]; do sleep 0.05; done; echo Late; touch \"$0.ended\"");
  const fs::path bin = lpstat.dir() / "bin";
  const auto began = std::chrono::steady_clock::now();
  auto answer = call("status");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_GE(took, 250ms);
  EXPECT_EQ(bridge::json::parse_marking_repeats(*answer)->at("system_printers"), Value::array());

  // Answered while lpstat still hangs; let go, it ends as it would by itself.
  const fs::path mark = bin / "lpstat.ended";
  EXPECT_FALSE(fs::exists(mark));
  std::ofstream(bin / "lpstat.go").put('\n');
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(mark));
}

TEST_F(WindowCommands, AHungPrintSystemIsAskedOnceWhileThePagePolls) {
  // Counts its starts, then hangs until the test lets it end.
  FakeLpstat lpstat("echo >> \"$0.starts\"; while [ ! -e \"$0.go\" ]; do sleep 0.05; done; echo Late");
  const fs::path bin = lpstat.dir() / "bin";
  auto starts = [&] {
    std::ifstream in(bin / "lpstat.starts");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  for (int poll = 0; poll < 3; ++poll) {
    auto answer = call("status");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(bridge::json::parse_marking_repeats(*answer)->at("system_printers"), Value::array());
  }
  EXPECT_EQ(starts(), 1) << "later polls wait for the running lpstat instead of starting more";

  std::ofstream(bin / "lpstat.go").put('\n');
  Value queues = Value::array();
  for (int i = 0; i < 50 && queues.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    auto answer = call("status");
    ASSERT_TRUE(answer) << answer.error();
    queues = bridge::json::parse_marking_repeats(*answer)->at("system_printers");
  }
  EXPECT_EQ(queues, Value::array({"Late"})) << "once it has ended, the print system is asked again";
}

// ---- changing the settings ----

TEST(CleanOrigins, BlanksAndTrailingSlashesGoEmptyOnesAreDropped) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{"  https://pos.example///  ", "", "   "}, {"https://pos.example"}},
      {{""}, {}},
      {{"\tB.example/\n", "B.example", "till.local/b/"}, {"B.example", "B.example", "till.local/b"}},
      {{"/", " / ", "\xE3\x80\x80https://c.example\xC2\xA0"}, {"https://c.example"}},
      {{"pos.example/ /"}, {"pos.example/ "}},  // blanks go first, then the slashes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bridge::app::clean_origins(in), out);
}

TEST(CleanOrigins, AWebAddressKeepsOnlyWhatBrowsersSendAsItsOrigin) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://POS.example.com/till/index.html?x=1", "https://pos.example.com"},
      {"https://pos.example.com:8443/a", "https://pos.example.com:8443"},
      {"https://pos.example.com:443", "https://pos.example.com"},
      {"http://localhost:80/", "http://localhost"},
      {" HTTPS://POS.Example.com:0443#/orders ", "https://pos.example.com"},
      {"https://kawiarnia-łódź.pl/kasa", "https://xn--kawiarnia-d-zeb04hqw.pl"},
      {"http://127.1/", "http://127.0.0.1"},
      {"https://pos.example.com/menu/a b?items[]=1|2", "https://pos.example.com"},
      {"https://pos.example.com:/", "https://pos.example.com"},
      {"http://pos.example.com:443/", "http://pos.example.com:443"},
      {"https://pos.example.com:80", "https://pos.example.com:80"},
      {"http://[FE80:0:0:0:0:0:0:1]:8080/till", "http://[fe80::1]:8080"},
      {"http://[::1]:80", "http://[::1]"},
      {"http://127.0.0.1:8080\\till", "http://127.0.0.1:8080"},
      // Not a web address: as typed, trimmed, without trailing slashes.
      {" pos.example.com/till/ ", "pos.example.com/till"},
      {"ftp://Files.example/", "ftp://Files.example"},
      {"https://pos.example.com:99999/", "https://pos.example.com:99999"},
      {"https://Bad Host/", "https://Bad Host"},
      {"https://", "https:"},
      {"null", "null"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(bridge::app::clean_origins({in}), std::vector<std::string>{out}) << in;
  }
}

// Browsers open "https://pos.example.com@other.example" on other.example: taking the
// host would store a site other than the one the user may have meant.
TEST(CleanOrigins, AWebAddressWithAUserNameRefusesTheWholeList) {
  const std::vector<std::string> refused[] = {
      {"https://pos.example.com@other.example/"},
      {"https://pos.example.com", " HTTPS://Till:secret@POS.Example.com:0443#/orders "},
  };
  for (const auto& in : refused) {
    EXPECT_EQ(bridge::app::clean_origins(in), std::unexpected(std::string(bridge::app::user_info_refused))) << in.back();
  }
  // Not a web address: kept as typed, as every such text is.
  EXPECT_EQ(bridge::app::clean_origins({"ftp://till@files.example"}), std::vector<std::string>{"ftp://till@files.example"});
}

TEST_F(WindowCommands, SaveSettingsStoresPrintersAsGivenAndCleanedOrigins) {
  change([](BridgeConfig& c) { c.fiscal = FiscalConfig{"posnet", "Till FP", {}}; });
  const Value printers = Value::parse(R"([{"role":"","name":"","kind":"network","host":"","port":0},)"
                                      R"({"role":"receipt","name":"Front","kind":"path","path":"/dev/usb/lp0"},)"
                                      R"({"role":"receipt","name":"Front","kind":"path","path":"/dev/usb/lp0"}])");
  EXPECT_EQ(call("save_settings", {{"printers", printers}, {"allowedOrigins", {" https://pos.example/// ", "", " "}}}),
            Answer("null"));
  auto config = live();
  EXPECT_EQ(config.allowed_origins, std::vector<std::string>{"https://pos.example"});
  ASSERT_EQ(config.printers.size(), 3u);
  EXPECT_EQ(config.printers[0], (PrinterConfig{"", "", {PrinterKind::Network{"", 0}}}));
  EXPECT_EQ(config.printers[1], config.printers[2]);
  EXPECT_TRUE(config.fiscal.has_value()) << "other settings stay";
  EXPECT_EQ(read_bytes(path_), bridge::config::write_pretty(config));

  EXPECT_EQ(call("save_settings", {{"printers", Value::array()}, {"allowedOrigins", {""}}}), Answer("null"));
  EXPECT_TRUE(live().allowed_origins.empty());

  const struct {
    Value args;
    const char* error;
  } refused[] = {
      {{{"allowedOrigins", Value::array()}}, "command save_settings: missing argument printers"},
      {{{"printers", Value::array()}}, "command save_settings: missing argument allowedOrigins"},
      {{{"printers", Value::array()}, {"allowed_origins", Value::array()}},
       "command save_settings: missing argument allowedOrigins"},
  };
  for (const auto& c : refused) EXPECT_EQ(call("save_settings", c.args), error(c.error));
  auto bad_printer = call("save_settings", {{"printers", {{{"role", "x"}}}}, {"allowedOrigins", Value::array()}});
  ASSERT_FALSE(bad_printer);
  EXPECT_TRUE(bad_printer.error().starts_with("command save_settings: invalid argument printers: element 0: "))
      << bad_printer.error();
  EXPECT_TRUE(live().printers.empty()) << "a refused call changes nothing";
}

TEST_F(WindowCommands, ASiteSavedAsAFullAddressAdmitsThePagesOfThatSite) {
  const auto port = serve();
  ASSERT_TRUE(port);
  auto connect = [&](const std::string& origin) {
    return testing_support::WsClient::connect(*port, {.target = "/?token=ABCD2345", .origin = origin, .timeout = 10s});
  };

  // The address bar's text, pasted, and the Origin its pages send.
  const std::pair<std::string, std::string> sites[] = {
      {"https://POS.example.com/till/index.html?x=1", "https://pos.example.com"},
      {"https://kawiarnia-łódź.pl/kasa", "https://xn--kawiarnia-d-zeb04hqw.pl"},
      {"http://127.1:8080/", "http://127.0.0.1:8080"},
  };
  for (const auto& [typed, sent] : sites) {
    EXPECT_EQ(call("save_settings", {{"printers", Value::array()}, {"allowedOrigins", {typed}}}), Answer("null"));
    EXPECT_EQ(live().allowed_origins, std::vector<std::string>{sent});
    auto page = connect(sent);
    ASSERT_TRUE(page) << typed << ": " << page.error();
    EXPECT_EQ(page->request(R"({"type":"status"})").value_or("closed"),
              R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
  }
  auto other = connect("http://127.0.0.1:8081");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "status 403: not paired");
}

TEST_F(WindowCommands, ASiteWithAUserNameIsRefusedAndChangesNothing) {
  ASSERT_EQ(call("save_settings", {{"printers", Value::array()}, {"allowedOrigins", {"https://pos.example.com"}}}),
            Answer("null"));
  const std::string before = read_bytes(path_);
  const Value printers = Value::parse(R"([{"role":"receipt","name":"Front","kind":"path","path":"/dev/usb/lp0"}])");
  EXPECT_EQ(call("save_settings",
                 {{"printers", printers}, {"allowedOrigins", {"https://pos.example.com@other.example/till"}}}),
            error(std::string(bridge::app::user_info_refused)));
  EXPECT_EQ(live().allowed_origins, std::vector<std::string>{"https://pos.example.com"});
  EXPECT_TRUE(live().printers.empty());
  EXPECT_EQ(read_bytes(path_), before);
}

TEST_F(WindowCommands, SaveFiscalAndSaveScaleSetAndClear) {
  const Value fiscal = {
      {"protocol", "elzab_stx"}, {"name", "FP"}, {"link", "network"}, {"host", "10.0.0.9"}, {"port", 6666}};
  EXPECT_EQ(call("save_fiscal", {{"fiscal", fiscal}}), Answer("null"));
  EXPECT_EQ(live().fiscal, (FiscalConfig{"elzab_stx", "FP", {FiscalLink::Network{"10.0.0.9", 6666}}}));
  EXPECT_EQ(read_bytes(path_), bridge::config::write_pretty(live()));

  auto refused = call("save_fiscal", {{"fiscal", {{"protocol", 5}}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("command save_fiscal: invalid argument fiscal: ")) << refused.error();
  EXPECT_TRUE(live().fiscal.has_value());

  EXPECT_EQ(call("save_fiscal", Value::object()), Answer("null"));
  EXPECT_FALSE(live().fiscal.has_value());
  EXPECT_EQ(call("save_fiscal", {{"fiscal", fiscal}}), Answer("null"));
  EXPECT_EQ(call("save_fiscal", {{"fiscal", nullptr}}), Answer("null"));
  EXPECT_FALSE(live().fiscal.has_value());
  EXPECT_EQ(read_bytes(path_), bridge::config::write_pretty(live()));

  const Value scale = {{"name", "Deli"}, {"link", "simulator"}, {"grams", 355}};
  EXPECT_EQ(call("save_scale", {{"scale", scale}}), Answer("null"));
  ASSERT_TRUE(live().scale.has_value());
  EXPECT_EQ(live().scale, bridge::scale::read_scale(scale).value());
  EXPECT_EQ(call("save_scale", Value::object()), Answer("null"));
  EXPECT_FALSE(live().scale.has_value());
}

// A key written twice where a reader reads it is that reader's "duplicate field",
// named with the argument and the command; one where nothing reads it is skipped.
TEST_F(WindowCommands, AKeyWrittenTwiceCountsWhereItIsRead) {
  const std::string fp = R"("protocol":"posnet","name":"FP","link":"network","host":"10.0.0.9","port":6666)";
  const struct {
    std::string message;
    Answer answer;
  } cases[] = {
      {R"({"cmd":"save_fiscal","args":{"fiscal":{)" + fp + R"(,"x":1,"x":{"y":[1,{"z":1,"z":2}]}}}})", "null"},
      {R"({"cmd":"save_scale","args":{"scale":null,"force":true,"force":false}})", "null"},
      {R"({"cmd":"save_fiscal","args":{"fiscal":{"protocol":"novitus_xml",)" + fp + "}}}",
       error("command save_fiscal: invalid argument fiscal: duplicate field `protocol`")},
      {R"({"cmd":"save_fiscal","args":{"fiscal":{)" + fp + R"(,"port":6666}}})",
       error("command save_fiscal: invalid argument fiscal: duplicate field `port`")},
      {R"({"cmd":"save_scale","args":{"scale":{"name":"S","link":"simulator","grams":1,"grams":2}}})",
       error("command save_scale: invalid argument scale: duplicate field `grams`")},
      {R"({"cmd":"save_settings","args":{"allowedOrigins":[],)"
       R"("printers":[{"role":"a","role":"b","name":"N","kind":"path","path":"/p"}]}})",
       error("command save_settings: invalid argument printers: element 0: duplicate field `role`")},
      {R"({"cmd":"save_fiscal","args":{"fiscal":null,"fiscal":null}})",
       error("command save_fiscal: duplicate argument fiscal")},
      {R"({"cmd":"test_print","args":{"role":"receipt","role":"receipt"}})",
       error("command test_print: duplicate argument role")},
      {R"({"cmd":"scale_action","args":{"action":"tare","action":"read"}})",
       error("command scale_action: duplicate argument action")},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_.call(c.message), c.answer) << c.message;
  // Set by the first call, kept by the refused ones.
  EXPECT_EQ(live().fiscal, (FiscalConfig{"posnet", "FP", {FiscalLink::Network{"10.0.0.9", 6666}}}));
  EXPECT_FALSE(live().scale.has_value());
  EXPECT_TRUE(live().printers.empty());
}

TEST_F(WindowCommands, NewPairingCodeReplacesOnlyTheCode) {
  change([](BridgeConfig& c) { c.allowed_origins = {"https://pos.example"}; });
  const auto before = live();
  auto answer = call("new_pairing_code");
  ASSERT_TRUE(answer) << answer.error();
  const std::string code = Value::parse(*answer).get<std::string>();
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKMNPQRSTUVWXYZ23456789"), std::string::npos) << code;
  auto after = live();
  EXPECT_EQ(after.token, code);
  after.token = before.token;
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_bytes(path_), bridge::config::write_pretty(live()));
}

TEST_F(WindowCommands, UnwritableFileFailsTheCommandButTheChangeApplies) {
  // A file where the settings directory should be: no save can succeed.
  std::ofstream(tmp_.path() / "cfg") << "in the way";
  const auto port = serve();
  ASSERT_TRUE(port);
  auto connect = [&](const std::string& code) {
    return testing_support::WsClient::connect(*port, {.target = "/?token=" + code, .timeout = 10s});
  };
  auto open_before = connect("ABCD2345");
  ASSERT_TRUE(open_before) << open_before.error();

  EXPECT_EQ(call("new_pairing_code"), error("Not a directory (os error 20)"));
  const std::string code = live().token;
  EXPECT_NE(code, "ABCD2345");
  auto refused = connect("ABCD2345");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "status 403: not paired");
  EXPECT_TRUE(connect(code)) << "the new code is the one the server checks";
  EXPECT_EQ(open_before->request(R"({"type":"status"})").value_or("closed"),
            R"({"fiscal":null,"ok":true,"printers":[],"scale":null})")
      << "a connection already open stays open";

  EXPECT_EQ(call("save_settings", {{"printers", Value::array()}, {"allowedOrigins", {"https://a.example/"}}}),
            error("Not a directory (os error 20)"));
  EXPECT_EQ(live().allowed_origins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(call("save_fiscal", Value::object()), error("Not a directory (os error 20)"));
}

// ---- devices ----

const std::string ticket_bytes =
    "\x1B\x40\x1B\x61\x01"
    "Corvelin Dozez Udirur\n"
    "Test OK\n"
    "\x1B\x64\x03\x1D\x56\x42" +
    std::string(1, '\0');

TEST(TestTicket, FortyTwoBytes) {
  const auto ticket = bridge::app::test_ticket();
  EXPECT_EQ(ticket.size(), 42u);
  EXPECT_EQ(std::string(ticket.begin(), ticket.end()), ticket_bytes);
}

TEST_F(WindowCommands, TestPrintFallsBackToTheReceiptPrinter) {
  FakePrinter front;
  change([&](BridgeConfig& c) { c.printers = {network_printer("receipt", "Front", front.port())}; });
  EXPECT_EQ(call("test_print", {{"role", "kitchen"}}), Answer("1"));
  const auto received = front.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, ticket_bytes);
  EXPECT_TRUE(received[0].half_closed);
  EXPECT_TRUE(log_.recent().value().empty()) << "a test print is not a job";
}

TEST_F(WindowCommands, TestPrintRetriesOnceAfterItsPause) {
  FakePrinter late(FakePrinter::Mode::Capture, false);
  change([&](BridgeConfig& c) {
    c.printers = {network_printer("receipt", "Front", testing_support::closed_port()),
                  network_printer("kitchen", "Late", late.port())};
  });
  std::thread opens([&] {
    std::this_thread::sleep_for(500ms);  // the first attempt, at once, is refused
    late.start_listening();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call("test_print", {{"role", "kitchen"}}), Answer("2"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  opens.join();
  const auto received = late.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, ticket_bytes);

  EXPECT_EQ(call("test_print", {{"role", "receipt"}}), error("printer_offline"));
  change([](BridgeConfig& c) { c.printers.clear(); });
  EXPECT_EQ(call("test_print", {{"role", "receipt"}}), error("no_printer"));
  EXPECT_EQ(call("test_print", Value::object()), error("command test_print: missing argument role"));
}

TEST_F(WindowCommands, FiscalStatusAnswersThePrintersReplyEvenAFailure) {
  EXPECT_EQ(call("fiscal_status"), error("no_fiscal_printer"));
  change([](BridgeConfig& c) { c.fiscal = FiscalConfig{"posnet", "Till FP", {FiscalLink::Network{"127.0.0.1", 1}}}; });
  auto answer = call("fiscal_status");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(Value::parse(*answer)["model"], "Thermal HD");
  EXPECT_EQ(Value::parse(*answer)["ok"], true);

  fiscal_.bench.script.open_errors = {{bridge::fiscal::link::ErrorKind::TimedOut, "connection timed out"}};
  EXPECT_EQ(call("fiscal_status"), Answer(R"({"detail":"connection timed out","error":"printer_offline","ok":false})"));
  // A short report limit and never the network printer's shared mode.
  const std::vector<server_test::RunWithCall> calls = {{"posnet", 5s, false}, {"posnet", 5s, false}};
  EXPECT_EQ(fiscal_.calls(), calls);
  EXPECT_TRUE(log_.recent().value().empty());
}

// The check waits for a receipt being printed, and then meets the printer itself,
// unless the receipt found it silent: then it is answered as a silent printer
// answers it, without opening it.
TEST_F(WindowCommands, FiscalStatusWaitsForAReceiptBeingPrinted) {
  const FiscalConfig printer{"posnet", "Till FP", {FiscalLink::Serial{"/dev/ttyUSB0", 9600}}};
  change([&](BridgeConfig& c) { c.fiscal = printer; });
  using Events = std::vector<std::string>;
  const struct {
    const char* name;
    bridge::fiscal::Result<bridge::fiscal::Printed> print;
    std::optional<std::string> check;  // the whole answer; any with `ok` true when none
    Events events;                     // those of this case
  } cases[] = {
      {"printer silent",
       std::unexpected(bridge::fiscal::Failure(bridge::fiscal::FailureKind::PrinterOffline, "no reply")),
       R"({"detail":"no reply","error":"printer_offline","ok":false})",
       {"open link 1", "driver on link 1", "print_receipt", "close link 1"}},
      {"printed",
       bridge::fiscal::Printed{"ABC12345678", std::nullopt, 17, false},
       std::nullopt,
       {"open link 2", "driver on link 2", "print_receipt", "close link 2", "open link 3", "driver on link 3",
        "identify", "status", "close link 3"}},
  };
  auto job = bridge::fiscal::Job::deserialize(
      Value::parse(R"({"action":"receipt","order_id":"A1","receipt":{"lines":[],"total":0,"payments":[]}})"));
  ASSERT_TRUE(job) << job.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events_before = fiscal_.bench.events.size();
    const int links_before = fiscal_.bench.links_opened();
    fiscal_.bench.script.print = c.print;
    std::promise<void> printing, release;
    auto released = release.get_future().share();
    fiscal_.bench.script.while_printing = [&] {
      printing.set_value();
      released.wait();
    };
    auto& rt = shell_.app().runtime();
    auto receipt = boost::asio::co_spawn(rt.executor(), fiscal_.journal->run_job(rt.blocking(), printer, *job),
                                         boost::asio::use_future);
    ASSERT_EQ(printing.get_future().wait_for(10s), std::future_status::ready);

    // The handler returns at once; the answer comes later, from the run time.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    shell_.app().invoke(R"({"cmd":"fiscal_status","args":{}})",
                        bridge::app::Reply([answered](Answer a) { answered->set_value(std::move(a)); }));
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(fiscal_.bench.links_opened(), links_before + 1) << "no second link while a receipt is printing";

    release.set_value();
    const auto printed = receipt.get();
    ASSERT_TRUE(printed && *printed);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto status = answer.get();
    ASSERT_TRUE(status) << status.error();
    if (c.check) {
      EXPECT_EQ(*status, *c.check);
    } else {
      EXPECT_EQ(Value::parse(*status)["ok"], true);
    }
    EXPECT_EQ(Events(fiscal_.bench.events.begin() + static_cast<std::ptrdiff_t>(events_before),
                     fiscal_.bench.events.end()),
              c.events);
  }
}

TEST_F(WindowCommands, FiscalStatusAfterACrashedJobAnswersTheLocksMessage) {
  const FiscalConfig printer{"posnet", "Till FP", {FiscalLink::Serial{"/dev/ttyUSB0", 9600}}};
  change([&](BridgeConfig& c) { c.fiscal = printer; });
  fiscal_.bench.script.while_printing = [] { throw std::runtime_error("driver fault"); };
  auto job = bridge::fiscal::Job::deserialize(
      Value::parse(R"({"action":"receipt","order_id":"A1","receipt":{"lines":[],"total":0,"payments":[]}})"));
  auto& rt = shell_.app().runtime();
  const auto crashed = boost::asio::co_spawn(rt.executor(), fiscal_.journal->run_job(rt.blocking(), printer, *job),
                                             boost::asio::use_future)
                           .get();
  ASSERT_TRUE(crashed && !*crashed);
  EXPECT_EQ(crashed->error().text, "driver fault");
  EXPECT_EQ(call("fiscal_status"), error("fiscal journal"));
}

TEST_F(WindowCommands, ScaleCommandsAnswerTheScalesReply) {
  EXPECT_EQ(call("scale_read"), error("no_scale"));
  EXPECT_EQ(call("scale_action", {{"action", "tare"}}), error("no_scale"));
  change([](BridgeConfig& c) {
    bridge::scale::ScaleConfig scale;
    scale.name = "Window test scale";
    scale.link.value = bridge::scale::ScaleLink::Simulator{355};
    c.scale = scale;
  });
  EXPECT_EQ(call("scale_read"), Answer(R"({"grams":355,"net":false,"ok":true,"stable":true})"));
  EXPECT_EQ(call("scale_action", {{"action", "read_once"}}),
            Answer(R"({"grams":355,"net":false,"ok":true,"stable":true})"));
  EXPECT_EQ(call("scale_action", {{"action", "tare"}}), Answer(R"({"ok":true})"));
  auto tared = call("scale_read");
  ASSERT_TRUE(tared) << tared.error();
  EXPECT_EQ(Value::parse(*tared)["grams"], 330);
  EXPECT_EQ(Value::parse(*tared)["net"], true);
  // Refusals of the scale are replies too; only a missing device or argument is an error.
  EXPECT_EQ(call("scale_action", {{"action", "weigh"}}), Answer(R"({"error":"bad_job","ok":false})"));
  EXPECT_EQ(call("scale_action", Value::object()), error("command scale_action: missing argument action"));
  EXPECT_EQ(call("scale_action", {{"action", 1}}),
            error("command scale_action: invalid argument action: expected a string"));
  EXPECT_TRUE(log_.recent().value().empty());
}

}  // namespace

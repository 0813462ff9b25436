// The shell's side of command calls, the configuration directory and start-up.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "headless.hpp"
#include "lib/commands.hpp"
#include "lib/paths.hpp"
#include "lib/start.hpp"

namespace {

using bridge::app::Answer;
using bridge::app::App;
using bridge::app::Builder;
using bridge::app::Call;
using bridge::app::CommandTable;
using bridge::json::Value;

struct Greeting {
  std::string text;
};

// Commands shaped like the settings window's: arguments, state, and one that
// answers later from another thread, once `later` is ready.
CommandTable test_commands(std::shared_future<void> later) {
  CommandTable table;
  table.add("greet", [](Call& call) {
    auto state = call.state<Greeting>();
    if (!state) return call.answer(std::unexpected(state.error()));
    call.reply().resolve(Value((*state)->text));
  });
  table.add("save_settings", [](Call& call) {
    auto origins = call.required<std::vector<std::string>>("allowed_origins", bridge::app::read_strings);
    if (!origins) return call.answer(std::unexpected(origins.error()));
    auto role = call.optional<std::string>("role", bridge::app::read_string);
    if (!role) return call.answer(std::unexpected(role.error()));
    Value out = {{"origins", *origins}, {"role", role->has_value() ? Value(**role) : Value(nullptr)}};
    call.reply().resolve(out);
  });
  table.add("ordered", [](Call& call) {
    bridge::json::Ordered out;
    out["zeta"] = 1;
    out["alpha"] = 2;
    call.reply().resolve(out);
  });
  table.add("later", [later](Call& call) {
    auto reply = call.reply();
    std::thread([reply, later] {
      later.wait();
      reply.resolve(Value(42));
    }).detach();
  });
  table.add("twice", [](Call& call) {
    call.reply().reject("first");
    call.reply().resolve(Value(1));
  });
  table.add("silent", [](Call&) {});
  table.add("throws", [](Call&) { throw std::runtime_error("boom"); });
  return table;
}

class Commands : public ::testing::Test {
 protected:
  Commands()
      : shell_(Builder().invoke_handler(
            [table = test_commands(later_.get_future().share())](Call& call) { return table(call); })) {}

  std::promise<void> later_;  // before the shell, whose command table waits on it
  testing_support::Headless shell_;
};

TEST_F(Commands, CallsAreAnsweredWithJsonTextOrErrorText) {
  shell_.app().states().manage(Greeting{"hello"});
  const struct {
    const char* name;
    std::string message;
    Answer answer;
  } cases[] = {
      {"state", R"({"cmd":"greet","args":{}})", R"("hello")"},
      {"no args member", R"({"cmd":"greet"})", R"("hello")"},
      {"null args", R"({"cmd":"greet","args":null})", R"("hello")"},
      {"camelCase key", R"({"cmd":"save_settings","args":{"allowedOrigins":["a","b"]}})",
       R"({"origins":["a","b"],"role":null})"},
      {"optional given", R"({"cmd":"save_settings","args":{"allowedOrigins":[],"role":"bar"}})",
       R"({"origins":[],"role":"bar"})"},
      {"optional null", R"({"cmd":"save_settings","args":{"allowedOrigins":[],"role":null}})",
       R"({"origins":[],"role":null})"},
      {"snake_case key is not the parameter", R"({"cmd":"save_settings","args":{"allowed_origins":[]}})",
       std::unexpected("command save_settings: missing argument allowedOrigins")},
      {"mistyped", R"({"cmd":"save_settings","args":{"allowedOrigins":"a"}})",
       std::unexpected("command save_settings: invalid argument allowedOrigins: expected an array")},
      {"mistyped element", R"({"cmd":"save_settings","args":{"allowedOrigins":["a",1]}})",
       std::unexpected("command save_settings: invalid argument allowedOrigins: element 1: expected a string")},
      {"mistyped optional", R"({"cmd":"save_settings","args":{"allowedOrigins":[],"role":5}})",
       std::unexpected("command save_settings: invalid argument role: expected a string")},
      {"key order kept", R"({"cmd":"ordered","args":{}})", R"({"zeta":1,"alpha":2})"},
      {"unknown command", R"({"cmd":"frobnicate","args":{}})", std::unexpected("command frobnicate not found")},
      {"names match exactly", R"({"cmd":"Greet","args":{}})", std::unexpected("command Greet not found")},
      {"throwing command", R"({"cmd":"throws","args":{}})", std::unexpected("command throws: boom")},
      {"first answer wins", R"({"cmd":"twice","args":{}})", std::unexpected("first")},
      {"no answer", R"({"cmd":"silent","args":{}})", std::unexpected("the command ended without an answer")},
      {"args not an object", R"({"cmd":"greet","args":[1]})",
       std::unexpected("command greet: the arguments must be one JSON object")},
      {"not JSON", "greet", std::unexpected("malformed command call")},
      {"no name", R"({"args":{}})", std::unexpected("malformed command call")},
      {"name not a string", R"({"cmd":7})", std::unexpected("malformed command call")},
      {"name given twice", R"({"cmd":"greet","cmd":"throws"})", std::unexpected("malformed command call")},
      {"arguments given twice", R"({"cmd":"greet","args":{},"args":{}})", std::unexpected("malformed command call")},
      {"argument given twice", R"({"cmd":"save_settings","args":{"allowedOrigins":[],"allowedOrigins":[]}})",
       std::unexpected("command save_settings: duplicate argument allowedOrigins")},
      {"optional argument given twice",
       R"({"cmd":"save_settings","args":{"allowedOrigins":[],"role":"a","role":null}})", std::unexpected("command save_settings: duplicate argument role")},
      {"unread argument given twice", R"({"cmd":"save_settings","args":{"allowedOrigins":["a"],"x":1,"x":{"y":2}}})",
       R"({"origins":["a"],"role":null})"},
      {"repeat in the call beside its arguments", R"({"cmd":"greet","args":{"n":{"a":1,"a":2}},"id":1,"id":2})",
       R"("hello")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_.call(c.message), c.answer);
  }
}

TEST_F(Commands, StateNotRegisteredYetIsAnError) {
  EXPECT_EQ(shell_.call("greet", Value::object()),
            Answer(std::unexpected("command greet: the application state is not available yet")));
  EXPECT_TRUE(shell_.app().states().manage(Greeting{"now"}));
  EXPECT_FALSE(shell_.app().states().manage(Greeting{"again"}));
  EXPECT_EQ(shell_.call("greet", Value::object()), Answer(R"("now")"));
}

TEST_F(Commands, AnswerFromAnotherThreadArrives) {
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  shell_.app().invoke(R"({"cmd":"later","args":{}})",
                      bridge::app::Reply([answered](Answer a) { answered->set_value(std::move(a)); }));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the handler has returned";
  later_.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get(), Answer("42"));
}

TEST(CommandTable, ProgramHandlerDeclinesWhatItDoesNotKnow) {
  testing_support::Headless shell(Builder().invoke_handler(bridge::app::command_handler()));
  for (const char* name : {"Status", "status ", "frobnicate", "save-settings", ""}) {
    EXPECT_EQ(shell.call(name, Value::object()), Answer(std::unexpected("command " + std::string(name) + " not found")));
  }
  // Its own commands need the state that setup registers.
  for (const char* name : {"status", "save_fiscal", "new_pairing_code", "fiscal_status", "scale_read"}) {
    EXPECT_EQ(shell.call(name, Value::object()),
              Answer(std::unexpected("command " + std::string(name) + ": the application state is not available yet")));
  }
}

TEST(CamelCase, ParameterNamesAsThePageSendsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"allowed_origins", "allowedOrigins"}, {"role", "role"}, {"a_b_c", "aBC"}, {"stable_count", "stableCount"},
      {"trailing_", "trailing"},             {"_lead", "_lead"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bridge::app::camel_case(in), out) << in;
}

TEST(ConfigDir, XdgRules) {
  using bridge::app::user_config_home;
  using O = std::optional<std::string_view>;
  const struct {
    O xdg, home, account;
    std::optional<std::string> expected;
  } cases[] = {
      {"/x/cfg", "/home/a", "/home/p", "/x/cfg"},
      {"", "/home/a", "/home/p", "/home/a/.config"},
      {"relative/cfg", "/home/a", "/home/p", "/home/a/.config"},
      {std::nullopt, "/home/a", "/home/p", "/home/a/.config"},
      {std::nullopt, "", "/home/p", "/home/p/.config"},
      {std::nullopt, std::nullopt, "/home/p", "/home/p/.config"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = user_config_home(c.xdg, c.home, c.account);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.expected);
    }
  }
}

TEST(ConfigDir, ApplicationDirectoryFromTheEnvironment) {
  ::setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
  auto dir = bridge::app::app_config_dir("com.corvelin.dozez-udirur");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->string(), "/somewhere/cfg/com.corvelin.dozez-udirur");
}

TEST(Launch, ConfigurationIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  auto built = bridge::app::build_on_context_thread([&]() -> std::expected<bridge::app::Context, std::string> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    return bridge::app::build_context();
  });
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(built->windows.size(), 1u);
}

TEST(Launch, FailedConfigurationEndsWithOneLineAndStatus101) {
  bool shell_ran = false;
  const struct {
    const char* name;
    bridge::app::ContextBuilder build;
  } cases[] = {
      {"error", [] { return std::expected<bridge::app::Context, std::string>(std::unexpected("icon: bad\ndata")); }},
      {"exception", []() -> std::expected<bridge::app::Context, std::string> { throw std::runtime_error("bad"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const int status = bridge::app::start(Builder(), c.build, [&](Builder, bridge::app::Context) {
      shell_ran = true;
      return 0;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_FALSE(shell_ran);
    EXPECT_TRUE(err.starts_with("creating the static application configuration failed: ")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

TEST(Launch, BuiltConfigurationGoesToTheShell) {
  std::string title;
  const int status = bridge::app::start(Builder(), bridge::app::build_context, [&](Builder, bridge::app::Context c) {
    title = c.windows.at(0).title;
    return 7;
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(title, "Corvelin Dozez Udirur");
}

}  // namespace

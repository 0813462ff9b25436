// The environment the window's toolkit starts with: GL kept out of the program
// unless the user asked for WebKit's GPU buffers, and the user's own settings
// always kept.

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/gtk/environment_defaults.hpp"

namespace {

using bridge::app::gtk::apply_environment_defaults;
using bridge::app::gtk::environment_defaults;

std::map<std::string, std::string> as_map(const char* dmabuf_renderer_disabled) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : environment_defaults(dmabuf_renderer_disabled)) {
    EXPECT_TRUE(out.emplace(name, value).second) << name << " twice";
  }
  return out;
}

TEST(EnvironmentDefaults, KeepGlOutOfTheProgramUnlessGpuBuffersWereAskedFor) {
  const std::map<std::string, std::string> software{{"JSC_useJIT", "0"},
                                                    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                                    {"GDK_GL", "disable"},
                                                    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}};
  const std::map<std::string, std::string> gpu{{"JSC_useJIT", "0"}};
  const struct {
    const char* user_value;
    const std::map<std::string, std::string>& expected;
  } cases[] = {
      {nullptr, software},
      {"1", software},
      // WebKit takes any value but "0" as "disabled".
      {"", software},
      {"yes", software},
      {"0", gpu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_map(c.user_value), c.expected) << (c.user_value ? c.user_value : "(unset)");
  }
}

// Saves the variables a test changes and puts them back, so the programs that
// later tests start see the environment they would have seen.
class SavedEnvironment {
 public:
  explicit SavedEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(EnvironmentDefaults, ApplyingThemKeepsWhatTheUserSet) {
  const char* const names[] = {"JSC_useJIT", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_GL",
                               "WEBKIT_WEB_RENDER_DEVICE_FILE"};
  using Env = std::map<std::string, std::string>;
  const struct {
    Env user;
    Env expected;  // a name left out stays unset
  } cases[] = {
      {{{"GDK_GL", "always"}, {"JSC_useJIT", "1"}},
       {{"GDK_GL", "always"},
        {"JSC_useJIT", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}}},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"JSC_useJIT", "0"}}},
  };
  for (const auto& c : cases) {
    SavedEnvironment saved{names[0], names[1], names[2], names[3]};
    for (const auto& [name, value] : c.user) ::setenv(name.c_str(), value.c_str(), 1);
    apply_environment_defaults();
    Env after;
    for (const char* name : names) {
      if (const char* value = std::getenv(name)) after[name] = value;
    }
    EXPECT_EQ(after, c.expected);
  }
}

}  // namespace

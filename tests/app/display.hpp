#pragma once
// A private X display (Xvfb) for tests that open windows, and the small X11
// client work those tests need.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& why() const { return why_; }  // when not ok
  const std::string& display() const { return display_; }  // ":N"
  bool running() const;  // the server has not ended

 private:
  void start();
  void stop();

  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

struct WindowInfo {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
};

// The top-level window with this title, if one is mapped; other than `except`, if given.
std::optional<WindowInfo> find_window(const std::string& display, const std::string& title,
                                      unsigned long except = 0);
// A text property of the window (such as "_NET_STARTUP_ID"), if it has one.
std::optional<std::string> window_text(const std::string& display, unsigned long window, const std::string& property);
// The two parts of the window's WM_CLASS (instance name, class name), if it has one.
std::optional<std::pair<std::string, std::string>> window_class(const std::string& display, unsigned long window);
// Asks the window to close as a window manager's close button does.
bool send_delete_window(const std::string& display, unsigned long window);
// Gives the keyboard focus to no window of any program (it follows the pointer).
bool take_focus_away(const std::string& display);
// Whether the keyboard focus is on the window or inside it.
bool has_focus(const std::string& display, unsigned long window);

// A child process with its own environment additions; killed when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The wait status, or nothing when it has not ended in time.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testing_support

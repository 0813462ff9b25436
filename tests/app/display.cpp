#include "display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "bridge/common/fd.hpp"

namespace testing_support {

using bridge::Fd;

namespace {

bool wait_exited(pid_t pid, int* status, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

namespace {

// The program creates and destroys windows of its own (WebKit's among them) while a
// test looks through the display; a window gone between two requests must not end
// the test through Xlib's default handler, which exits the process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& display) {
  static const auto previous = XSetErrorHandler(ignore_x_errors);
  (void)previous;
  return XOpenDisplay(display.c_str());
}

}  // namespace

Xvfb::Xvfb() {
  // Test processes run side by side; two Xvfb servers choosing a display number at the
  // same moment can both pick the same one, and one of them then serves nothing. The
  // start is therefore taken one at a time, and a display that cannot be opened is
  // started again.
  Fd lock(::open("/tmp/corvelin-dozez-udirur-tests-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock) ::flock(lock.get(), LOCK_EX);
  for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
    start();
    if (display_.empty()) return;
    if (Display* dpy = open_display(display_)) {
      XCloseDisplay(dpy);
      return;
    }
    stop();
    display_.clear();
    why_ = "Xvfb started but its display could not be opened";
  }
}

void Xvfb::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why_ = "no pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 3);  // clears close-on-exec on the copy
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Without -noreset the server starts over each time its last client leaves; the
    // check above is such a client, and a program connecting during the restart is
    // refused ("cannot open display").
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    why_ = "cannot fork";
    return;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    why_ = "Xvfb did not start (is the xvfb package installed?)";
    stop();
    return;
  }
  display_ = ":" + number;
}

void Xvfb::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    if (!wait_exited(pid_, &status, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
}

Xvfb::~Xvfb() { stop(); }

bool Xvfb::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended server to stop(), which collects it.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}


std::optional<WindowInfo> find_window(const std::string& display, const std::string& title, unsigned long except) {
  Display* dpy = open_display(display);
  if (!dpy) return std::nullopt;
  std::optional<WindowInfo> found;
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attrs;
      if (XFetchName(dpy, children[i], &name) && name) {
        if (title == name && children[i] != except && XGetWindowAttributes(dpy, children[i], &attrs) &&
            attrs.map_state == IsViewable) {
          found = WindowInfo{children[i], attrs.width, attrs.height};
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

std::optional<std::string> window_text(const std::string& display, unsigned long window, const std::string& property) {
  Display* dpy = open_display(display);
  if (!dpy) return std::nullopt;
  std::optional<std::string> found;
  XTextProperty text{};
  if (XGetTextProperty(dpy, window, &text, XInternAtom(dpy, property.c_str(), False)) && text.value) {
    found.emplace(reinterpret_cast<const char*>(text.value), text.nitems);
    XFree(text.value);
  }
  XCloseDisplay(dpy);
  return found;
}

std::optional<std::pair<std::string, std::string>> window_class(const std::string& display, unsigned long window) {
  Display* dpy = open_display(display);
  if (!dpy) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  XClassHint hint{};
  if (XGetClassHint(dpy, window, &hint)) {
    found.emplace(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XCloseDisplay(dpy);
  return found;
}

bool send_delete_window(const std::string& display, unsigned long window) {
  Display* dpy = open_display(display);
  if (!dpy) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(dpy, window, False, NoEventMask, &event) != 0;
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent;
}

bool take_focus_away(const std::string& display) {
  Display* dpy = open_display(display);
  if (!dpy) return false;
  XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool has_focus(const std::string& display, unsigned long window) {
  Display* dpy = open_display(display);
  if (!dpy) return false;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // Up from the focused window to the root.
  bool inside = false;
  for (Window w = focus; w != None && w != PointerRoot && !inside;) {
    inside = w == window;
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    w = parent == root ? None : parent;
  }
  XCloseDisplay(dpy);
  return inside;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& output) {
  pid_ = ::fork();
  if (pid_ == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

bool Child::running() {
  if (status_) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  int status = 0;
  if (wait_exited(pid_, &status, limit)) status_ = status;
  return status_;
}

}  // namespace testing_support

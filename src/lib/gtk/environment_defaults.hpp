#pragma once
// Settings of GTK, WebKit and JavaScriptCore that only exist as environment
// variables, chosen for a small static page that must stay cheap while the
// program waits at the counter all day. They draw the window in software without
// loading a GL driver into the program (on Debian every Mesa driver, the software
// one included, pulls in LLVM, tens of megabytes resident in each process that
// loads it) and run the page's scripts without the JIT compilers.

#include <vector>

namespace bridge::app::gtk {

struct EnvironmentDefault {
  const char* name;
  const char* value;
};

// The variables to set where the user has not set them, given the user's own
// WEBKIT_DISABLE_DMABUF_RENDERER (null when unset). A user who asked for the GPU
// buffer path ("0") keeps GL: that path draws through it in the program.
std::vector<EnvironmentDefault> environment_defaults(const char* dmabuf_renderer_disabled);

// Sets `environment_defaults` for this process, leaving every variable the user
// set alone. Call before GTK starts and before any other thread exists; the web
// processes inherit the environment.
void apply_environment_defaults();

}  // namespace bridge::app::gtk

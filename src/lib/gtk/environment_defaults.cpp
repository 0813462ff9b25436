#include "lib/gtk/environment_defaults.hpp"

#include <cstdlib>
#include <cstring>

namespace bridge::app::gtk {

std::vector<EnvironmentDefault> environment_defaults(const char* dmabuf_renderer_disabled) {
  // The page's scripts are small and mostly wait for command answers; the
  // interpreter runs them without the JIT's code and data in every process.
  std::vector<EnvironmentDefault> defaults{{"JSC_useJIT", "0"}};
  // WebKit reads any value but "0" as "disabled".
  if (dmabuf_renderer_disabled && std::strcmp(dmabuf_renderer_disabled, "0") == 0) return defaults;
  // The web process hands its frames over in shared memory, so the program needs
  // no GL to show them.
  defaults.push_back({"WEBKIT_DISABLE_DMABUF_RENDERER", "1"});
  // Otherwise GDK opens GLX along with the display, to choose visuals for GL
  // drawing that this window never does.
  defaults.push_back({"GDK_GL", "disable"});
  // Otherwise WebKit opens an EGL display in the program only to learn the render
  // device's name for the web process, which without GPU buffers does not use it.
  // This is the first render node on a machine with one GPU, and names no device
  // on a machine without one, as WebKit's own answer would.
  defaults.push_back({"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"});
  return defaults;
}

void apply_environment_defaults() {
  for (const auto& [name, value] : environment_defaults(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))) {
    ::setenv(name, value, 0);
  }
}

}  // namespace bridge::app::gtk

#include "lib/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/gtk/environment_defaults.hpp"
#include "lib/instance.hpp"
#include "lib/paths.hpp"
#include "lib/start.hpp"

namespace bridge::app::gtk {

namespace {

// The script message channel of command calls.
constexpr const char* channel = "dozez";

// Runs in the page before its own scripts. The call travels as JSON text and the
// result comes back as JSON text, parsed here, so the key order that a command
// chose survives. A refused call rejects with the plain error text.
std::string injected_script() {
  return std::string(R"js((() => {
  const channel = window.webkit.messageHandlers.)js") +
         channel + R"js(;
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (command, args = {}) => {
    let message;
    try {
      message = JSON.stringify({ cmd: command, args: args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return channel.postMessage(message).then((reply) => JSON.parse(reply), (e) => { throw text(e); });
  };
  Object.defineProperty(window, ")js" +
         global_object + R"js(", { value: Object.freeze({ invoke }) });
})();
)js";
}

struct Shell {
  std::optional<Instance> instance;
  std::unique_ptr<App> app;
  GtkApplication* gtk = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool activated = false;
  // The main loop's watch for later starts; 0 while there is none.
  guint later_starts = 0;
  bool ending = false;
};

// When descriptors run out, a later start waits in the socket's queue and keeps the
// watch ready: it is looked at again after this pause rather than at once, on and on.
constexpr guint descriptor_pause_ms = 250;

void watch_for_later_starts(Shell* shell);

// The first step of ending, before anything slow: from here on later starts get no
// answer, and wait for this program to end to run in its place.
void begin_ending(Shell* shell) {
  if (shell->ending) return;
  shell->ending = true;
  if (shell->later_starts != 0) g_source_remove(shell->later_starts);
  shell->later_starts = 0;
  if (shell->instance) shell->instance->end();
}

struct Window {
  Shell* shell;
  WebKitWebView* view;
};

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "error while running the application: %s\n", text.c_str());
  std::fflush(nullptr);
  std::_Exit(fatal_status);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = shell->app->context().pages.serve(path ? path : "/");
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, response.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
  webkit_uri_scheme_response_set_status(reply, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  if (!response->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", response->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// WebKit's side of one call. Its references are dropped on the main thread,
// wherever the last answer handle goes away.
struct CallRefs {
  CallRefs(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(c) {
    g_object_ref(context);
  }
  CallRefs(const CallRefs&) = delete;
  CallRefs& operator=(const CallRefs&) = delete;
  ~CallRefs() {
    auto* refs = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, context);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* refs = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
          webkit_script_message_reply_unref(refs->first);
          g_object_unref(refs->second);
          return G_SOURCE_REMOVE;
        },
        refs, [](gpointer data) { delete static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data); });
  }
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The answer of one call, taken to the main thread where WebKit may be used.
struct PendingAnswer {
  std::shared_ptr<CallRefs> refs;
  Answer answer;
};

gboolean deliver(gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  if (pending->answer) {
    JSCValue* value = jsc_value_new_string(pending->refs->context, pending->answer->c_str());
    webkit_script_message_reply_return_value(pending->refs->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->refs->reply, pending->answer.error().c_str());
  }
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<PendingAnswer*>(data); }

bool own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string prefix = std::string(page_scheme) + ":";
  return uri && std::string_view(uri).starts_with(prefix);
}

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                    gpointer data) {
  auto* window = static_cast<Window*>(data);
  auto refs = std::make_shared<CallRefs>(message_reply, jsc_value_get_context(value));
  // Answers may come from the run time's threads; each is handed to the main loop.
  Reply reply([refs](Answer answer) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, new PendingAnswer{refs, std::move(answer)},
                               release);
  });

  // The commands are for the built-in page only.
  if (!own_page(window->view) || !jsc_value_is_string(value)) {
    reply.reject("command calls are accepted from the built-in page only");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  window->shell->app->invoke(message, reply);
  return TRUE;
}

void edit(WebKitWebView* view, const char* command) { webkit_web_view_execute_editing_command(view, command); }

void on_close(GSimpleAction*, GVariant*, gpointer data) {
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(static_cast<Window*>(data)->view))));
}
void on_minimize(GSimpleAction*, GVariant*, gpointer data) {
  gtk_window_iconify(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(static_cast<Window*>(data)->view))));
}
void on_maximize(GSimpleAction*, GVariant*, gpointer data) {
  auto* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(static_cast<Window*>(data)->view)));
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}
void on_undo(GSimpleAction*, GVariant*, gpointer d) { edit(static_cast<Window*>(d)->view, WEBKIT_EDITING_COMMAND_UNDO); }
void on_redo(GSimpleAction*, GVariant*, gpointer d) { edit(static_cast<Window*>(d)->view, WEBKIT_EDITING_COMMAND_REDO); }
void on_cut(GSimpleAction*, GVariant*, gpointer d) { edit(static_cast<Window*>(d)->view, WEBKIT_EDITING_COMMAND_CUT); }
void on_copy(GSimpleAction*, GVariant*, gpointer d) { edit(static_cast<Window*>(d)->view, WEBKIT_EDITING_COMMAND_COPY); }
void on_paste(GSimpleAction*, GVariant*, gpointer d) { edit(static_cast<Window*>(d)->view, WEBKIT_EDITING_COMMAND_PASTE); }
void on_select_all(GSimpleAction*, GVariant*, gpointer d) {
  edit(static_cast<Window*>(d)->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

const GActionEntry window_actions[] = {
    {"close", on_close, nullptr, nullptr, nullptr, {}},       {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
    {"maximize", on_maximize, nullptr, nullptr, nullptr, {}}, {"undo", on_undo, nullptr, nullptr, nullptr, {}},
    {"redo", on_redo, nullptr, nullptr, nullptr, {}},         {"cut", on_cut, nullptr, nullptr, nullptr, {}},
    {"copy", on_copy, nullptr, nullptr, nullptr, {}},         {"paste", on_paste, nullptr, nullptr, nullptr, {}},
    {"select-all", on_select_all, nullptr, nullptr, nullptr, {}},
};

void on_quit(GSimpleAction*, GVariant*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  begin_ending(shell);
  g_application_quit(G_APPLICATION(shell->gtk));
}

// GTK's usual menu bar: File, Edit and Window.
void on_startup(GtkApplication* gtk, gpointer shell) {
  // The windows' class (WM_CLASS) is the application identifier, as in the desktop
  // entry of the package, so the desktop shows them under that entry's icon. Set
  // here, after GTK's own start-up chose a name from the program file.
  const char* id = g_application_get_application_id(G_APPLICATION(gtk));
  g_set_prgname(id);
  gdk_set_program_class(id);

  const GActionEntry app_actions[] = {{"quit", on_quit, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(gtk), app_actions, G_N_ELEMENTS(app_actions), shell);

  GMenu* file = g_menu_new();
  g_menu_append(file, "Close Window", "win.close");
  g_menu_append(file, "Quit", "app.quit");
  GMenu* edit = g_menu_new();
  GMenu* history = g_menu_new();
  g_menu_append(history, "Undo", "win.undo");
  g_menu_append(history, "Redo", "win.redo");
  GMenu* clipboard = g_menu_new();
  g_menu_append(clipboard, "Cut", "win.cut");
  g_menu_append(clipboard, "Copy", "win.copy");
  g_menu_append(clipboard, "Paste", "win.paste");
  g_menu_append(clipboard, "Select All", "win.select-all");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clipboard));
  GMenu* window = g_menu_new();
  g_menu_append(window, "Minimize", "win.minimize");
  g_menu_append(window, "Maximize", "win.maximize");
  GMenu* bar = g_menu_new();
  g_menu_append_submenu(bar, "File", G_MENU_MODEL(file));
  g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));
  g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window));
  gtk_application_set_menubar(gtk, G_MENU_MODEL(bar));
  for (GMenu* menu : {file, history, clipboard, edit, window, bar}) g_object_unref(menu);

  const char* quit_keys[] = {"<Primary>q", nullptr};
  const char* close_keys[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(gtk, "app.quit", quit_keys);
  gtk_application_set_accels_for_action(gtk, "win.close", close_keys);
}

WebKitWebContext* page_context(Shell& shell) {
  if (shell.web_context) return shell.web_context;
  const std::string scheme(page_scheme);
  shell.web_context = webkit_web_context_new();
  // One built-in page and nothing fetched: caches would only hold memory.
  webkit_web_context_set_cache_model(shell.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(shell.web_context, scheme.c_str(), on_page_request, &shell, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(shell.web_context),
                                                        scheme.c_str());
  return shell.web_context;
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.width == 0) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Closing the last window ends the program.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GList* windows = gtk_application_get_windows(shell->gtk);
  if (windows && !windows->next && windows->data == widget) begin_ending(shell);
  return FALSE;
}

void create_window(GtkApplication* gtk, Shell& shell, const WindowConfig& config) {
  const Context& context = shell.app->context();
  GtkWidget* widget = gtk_application_window_new(gtk);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_widget_set_name(widget, config.label.c_str());
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  if (GdkPixbuf* icon = icon_pixbuf(context.icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (context.global_script) {
    const std::string own_pages = std::string(page_scheme) + "://*/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    const std::string source = injected_script();
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel, nullptr);
  }
  // The page is static: drawn without GL compositing, the web process loads no GL
  // renderer (on most tills a software one of tens of megabytes) and stays small.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(shell),
                                            "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  // Lives as long as the window.
  auto* holder = new Window{&shell, view};
  g_object_set_data_full(G_OBJECT(widget), "bridge-window", holder, [](gpointer p) { delete static_cast<Window*>(p); });
  g_action_map_add_action_entries(G_ACTION_MAP(widget), window_actions, G_N_ELEMENTS(window_actions), holder);
  if (context.global_script) {
    const std::string signal = std::string("script-message-with-reply-received::") + channel;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_command), holder);
  }

  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  const std::string uri = std::string(page_scheme) + "://localhost/" + config.url;
  webkit_web_view_load_uri(view, uri.c_str());
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &shell);
  gtk_widget_show_all(widget);
}

void on_activate(GtkApplication* gtk, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->activated) return;
  shell->activated = true;
  for (const auto& window : shell->app->context().windows) {
    if (window.create) create_window(gtk, *shell, window);
  }
  if (auto ready = shell->app->run_setup(); !ready) fatal("setup failed: " + ready.error());
  // Later starts are answered once there is a window to bring forward; until then
  // they wait in the socket's queue.
  watch_for_later_starts(shell);
}

// Later starts ask for the window.
gboolean on_asked_to_present(gint, GIOCondition, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const auto served = shell->instance->serve([shell](std::string_view startup_id) {
    GtkWindow* window = gtk_application_get_active_window(shell->gtk);
    if (!window) return false;
    // The launcher's identifier of the later start lets the window manager bring the
    // window forward, say from another desktop, rather than only mark it as wanting
    // attention.
    if (!startup_id.empty()) gtk_window_set_startup_id(window, std::string(startup_id).c_str());
    gtk_window_present(window);
    return true;
  });
  if (served == Instance::Served::done) return G_SOURCE_CONTINUE;
  shell->later_starts = 0;
  g_timeout_add(
      descriptor_pause_ms,
      [](gpointer data) {
        watch_for_later_starts(static_cast<Shell*>(data));
        return G_SOURCE_REMOVE;
      },
      shell);
  return G_SOURCE_REMOVE;
}

void watch_for_later_starts(Shell* shell) {
  if (shell->ending || !shell->instance || shell->instance->ready() < 0) return;
  shell->later_starts = g_unix_fd_add(shell->instance->ready(), G_IO_IN, on_asked_to_present, shell);
}

// What a desktop launcher gave this start for its window to come forward: Wayland's
// activation token, or the X11 startup identifier.
std::string launcher_startup_id() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

// A start that gives up says why in a dialog too: a launcher shows no standard error.
[[noreturn]] void give_up(const Context& context, const std::filesystem::path& dir, const std::string& why) {
  const std::string& name = context.product_name;
  std::fprintf(stderr, "%s is already running with the settings in %s; %s\n", name.c_str(), dir.c_str(), why.c_str());
  std::fflush(nullptr);
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                               "%s is already running", name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "It uses the settings in %s; %s.",
                                             dir.c_str(), why.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), name.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
  }
  std::_Exit(gave_up_status);
}

// The hold on the settings folder, taken before a window exists or setup reads and
// writes the settings file. When another program holds the folder, its window is
// brought to the front and this process ends here, as a desktop application's second
// start does; when that program is ending, this start runs in its place once it has
// ended. Without a folder there is nothing to hold; setup then says why.
std::optional<Instance> hold_settings_folder(const Context& context) {
  const auto dir = app_config_dir(context.identifier);
  if (!dir) return std::nullopt;
  auto start = claim_or_ask(*dir, launcher_startup_id());
  if (std::holds_alternative<Presented>(start)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (auto* gave_up = std::get_if<GaveUp>(&start)) give_up(context, *dir, gave_up->why);
  if (auto* instance = std::get_if<Instance>(&start)) return std::move(*instance);
  return std::nullopt;
}

}  // namespace

int run_shell(Builder builder, Context context) {
  // Before the run time's threads and GTK start.
  apply_environment_defaults();
  const std::string id = context.identifier;
  auto shell = std::make_unique<Shell>();
  shell->instance = hold_settings_folder(context);
  shell->app = std::make_unique<App>(std::move(builder), std::move(context));

  GtkApplication* gtk = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  if (!gtk) fatal("cannot build the application " + id);
  shell->gtk = gtk;
  g_set_application_name(shell->app->context().product_name.c_str());
  g_signal_connect(gtk, "startup", G_CALLBACK(on_startup), shell.get());
  g_signal_connect(gtk, "activate", G_CALLBACK(on_activate), shell.get());
  const int status = g_application_run(G_APPLICATION(gtk), 0, nullptr);
  begin_ending(shell.get());

  // The process ends with the event loop; its server tasks and device jobs with it.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace bridge::app::gtk

/*
 * Runs the desktop window: a GTK application holding one WebKit view that loads the embedded page
 * over its own URI scheme, plus a tray indicator with show, disconnect and quit entries. shell_run
 * builds a Shell that lives for the whole process and publishes it through g_shell, which the C
 * callbacks read instead of user data. Page messages are checked against the page origin and
 * handed to the configured dispatcher. Their replies and the events sent to the page are
 * marshalled onto the main loop by on_main_loop. Termination signals, display loss, the tray's
 * quit entry and a close with no tray host all go to the Quit object, whose end removes the tray
 * folder and exits the process directly.
 */
#include "client/desktop/window/shell.hpp"

#include "client/desktop/core/connect.hpp"
#include "client/desktop/core/panic_text.hpp"
#include "client/desktop/core/quit.hpp"
#include "client/desktop/window/display_loss.hpp"
#include "mesh0/log.hpp"
#include "platform/process_exit.hpp"
#include "platform/term_signal.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
#include <libayatana-appindicator/app-indicator.h>
G_GNUC_END_IGNORE_DEPRECATIONS

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qf::desktop {
namespace {

constexpr std::string_view kTarget = "qfc_desktop";
constexpr std::string_view kStartFailed = "Quillfern 组网客户端启动失败";
constexpr std::string_view kTrayIconName = "qfc-tray";
// Where the desktop's status-notifier host registers (the tray icon's
// library hands its item to the same watcher).
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kTrayWatcherPath = "/StatusNotifierWatcher";
// A timeout reaches on_tray_host_answer as an error and is reported as no tray.
constexpr int kTrayWatcherTimeoutMs = 2000;

// Everything the GTK callbacks reach; lives until the process ends.
struct Shell {
  ShellConfig config;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  std::mutex tray_dir_mu;  // the folder also goes on an immediate end, off the loop
  std::string tray_dir;
  // Only the first local command line honours the minimized argument; later ones, local or remote,
  // just show the window.
  bool first_command_line = true;
  std::unique_ptr<Quit> quit;
  std::unique_ptr<platform::TermWatch> term_watch;
};

// Stored in shell_run before the display and signal watches and the GTK signals are set up.
std::atomic<Shell*> g_shell{nullptr};

// Runs `f` on the main loop.
template <typename F>
void on_main_loop(F f) {
  // GLib owns the heap copy through the destroy notify, which deletes it after its single run
  // (G_SOURCE_REMOVE). The call runs it at once when the caller already owns the default context;
  // otherwise it is queued.
  auto* boxed = new F(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Swallowed so an exception never unwinds through GLib's C frames.
        try {
          (*static_cast<F*>(data))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

GtkWindow* main_window(Shell& s) { return s.window; }

void show_main_window(Shell& s) {
  GtkWindow* w = main_window(s);
  // Null before make_window ran.
  if (!w) return;
  gtk_widget_show(GTK_WIDGET(w));
  // Deiconify and present also bring back a minimised or buried window, not only a hidden one.
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

void remove_tray_dir(Shell& s) {
  std::lock_guard lock(s.tray_dir_mu);
  // Empty once removed, so repeated calls do nothing; errors from remove_all are ignored.
  if (s.tray_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(s.tray_dir, ec);
  s.tray_dir.clear();
}

// ---- tray threads

void disconnect_thread(std::shared_ptr<AppHandle> app, std::shared_ptr<Tunnel> tunnel,
                       std::shared_ptr<const DesktopServices> services) {
  // The payload stays empty whenever tunnel_disconnect returned a value, true or false; otherwise
  // it carries the error or exception text. The outer catch keeps a failing emit from reaching
  // std::terminate on this detached thread.
  try {
    std::string payload;
    try {
      auto r = tunnel_disconnect(*tunnel, *services, kDisconnectWait);
      if (!r) payload = r.error();
    } catch (...) {
      payload = panic_text(std::current_exception());
    }
    app->emit(kTunnelExitedEvent, payload);
  } catch (...) {
  }
}

void start_tray_thread(Shell& s, void (*body)(std::shared_ptr<AppHandle>, std::shared_ptr<Tunnel>,
                                              std::shared_ptr<const DesktopServices>)) {
  try {
    // The thread gets its own shared pointers to the app handle, tunnel and services, so it needs
    // nothing from the Shell once started; a failed start is only logged.
    std::thread(body, std::shared_ptr<AppHandle>(gtk_app_handle()), s.config.tunnel, s.config.services).detach();
  } catch (...) {
    log::error(kTarget, "起托盘线程失败");
  }
}

void menu_event(GtkMenuItem*, gpointer id) {
  Shell* s = g_shell.load();
  if (!s) return;
  // The id is the literal item string passed to g_signal_connect in make_tray.
  std::string_view which = static_cast<const char*>(id);
  if (which == "show") {
    show_main_window(*s);
  } else if (which == "disconnect") {
    // Kept off the main loop, because tunnel_disconnect can wait up to kDisconnectWait for the
    // tunnel thread.
    start_tray_thread(*s, disconnect_thread);
  } else if (which == "quit") {
    s->quit->tray();
  }
}

// ---- the page

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  Shell* s = g_shell.load();
  // A null path is treated as empty, which no asset matches.
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  std::optional<std::string> body;
  if (s && s->config.page) body = s->config.page(path);
  // A missing page callback and an unknown key both answer G_IO_ERROR_NOT_FOUND.
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "没有这个资源:%s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // g_bytes_new copies the body, and the response holds its own references, so the local string
  // and these references can go when this returns.
  auto* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning TRUE marks the decision as taken, so new-window requests are always refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types, such as responses, keep WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE leaves WebKit's default, which accepts the navigation; only URIs outside
  // page_uri_allowed are logged and ignored.
  if (uri && page_uri_allowed(uri)) return FALSE;
  log::warn(kTarget, "拒绝离开内置页面的导航", {{"uri", uri ? uri : ""}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// One page call: parsed, answered through the dispatcher on its own thread,
// the reply marshalled back to the main loop.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Shell* s = g_shell.load();
  auto fail = [&](std::string text) {
    JSCContext* ctx = jsc_value_get_context(value);
    JSCValue* v = jsc_value_new_string(ctx, bridge_reply_text(false, text).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  // The sender is judged by the view's current URI, so a message that arrives after a navigation
  // away is refused.
  const char* uri = s && s->view ? webkit_web_view_get_uri(s->view) : nullptr;
  if (!s || !uri || !page_uri_allowed(uri)) {
    fail("只有内置页面能调用命令");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    fail("命令格式不对");
    return TRUE;
  }
  // jsc_value_to_string returns a newly allocated string, freed right after parsing.
  char* raw = jsc_value_to_string(value);
  auto parsed = bridge_message_parse(raw ? raw : "");
  g_free(raw);
  if (!parsed) {
    fail("命令格式不对");
    return TRUE;
  }
  // The context and reply each take an extra reference, because the answer may come later from
  // another thread; the main-loop lambda drops both.
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto answer = [ctx, reply](bool ok, Json v) {
    std::string text = bridge_reply_text(ok, v);
    // The reply is only touched on the main loop, whatever thread the dispatcher answers from.
    on_main_loop([ctx, reply, text = std::move(text)] {
      JSCValue* out = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, out);
      g_object_unref(out);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
  std::string name = parsed->first;
  bool handled = false;
  try {
    handled = s->config.dispatch(name, std::move(parsed->second), answer);
  } catch (...) {
    handled = false;
  }
  // A false return or an exception counts as not found. The references taken above are released
  // here rather than through `answer`.
  if (!handled) {
    JSCValue* out = jsc_value_new_string(ctx, bridge_reply_text(false, command_not_found_text(name)).c_str());
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
  return TRUE;
}

WebKitWebView* make_view(Shell& s) {
  auto data = s.config.data_dir.string();
  auto cache = (s.config.data_dir / "cache").string();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  // The context is built with this data manager so the view keeps its storage under data_dir
  // rather than WebKit's default place.
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(manager);
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The page scheme is marked secure and CORS-enabled for this context; serve_page answers every
  // request on it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Messages posted to the "qfc" handler expect a reply and arrive through the detailed signal
  // connected below.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qfc", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qfc", G_CALLBACK(on_page_message), nullptr);
  std::string origin_pattern = std::string(kPageOrigin) + "/*";
  // The bridge script is injected only into top frames whose URL matches the page origin. It runs
  // at document start, before the page's own scripts.
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  std::string script(bridge_script());
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view keeps its own references to the content manager and context.
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  return view;
}

// ---- window and tray

// The answer of the status-notifier watcher: without a host registered
// there, the tray icon shows nowhere and its 退出 cannot be reached.
void on_tray_host_answer(GObject* source, GAsyncResult* result, gpointer) {
  Shell* s = g_shell.load();
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  std::string why;
  if (!reply) {
    // A missing owner or unknown service means no watcher on the bus; any other error, including
    // the timeout, is reported with its message.
    bool absent = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                  g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
    why = absent ? fmt::format("会话总线上没有状态通知区({}),托盘图标显示不出来", kTrayWatcher)
                 : fmt::format("问不到状态通知区({}:{}),托盘图标显示不出来", kTrayWatcher, err ? err->message : "");
  } else {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The property comes wrapped in a variant; anything but a true boolean counts as no host.
    bool host = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (!host) why = fmt::format("状态通知区({})上没有托盘宿主,托盘图标显示不出来", kTrayWatcher);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  // With a host registered nothing happens, and the window just stays hidden.
  if (s && !why.empty()) s->quit->without_tray(why);
}

// Asks whether a tray host watches; the answer decides whether the close
// just hid the window or ends the program.
void check_tray_host(Shell& s) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(s.app));
  if (!bus) {
    s.quit->without_tray("没有会话总线,托盘图标显示不出来");
    return;
  }
  // NO_AUTO_START keeps the query from launching a watcher; the answer comes asynchronously in
  // on_tray_host_answer.
  g_dbus_connection_call(bus, kTrayWatcher, kTrayWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kTrayWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kTrayWatcherTimeoutMs, nullptr, on_tray_host_answer, nullptr);
}

// A close request hides the window; the tray brings it back. Where no tray
// host shows the icon, nothing could, and the close quits as 退出 does.
gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  // Hidden whatever the tray answer turns out to be; returning TRUE stops GTK from destroying the
  // window.
  gtk_widget_hide(w);
  if (Shell* s = g_shell.load()) check_tray_host(*s);
  return TRUE;
}

void make_window(Shell& s) {
  // Only the first spec is used; generate_context supplies exactly one.
  const WindowSpec& spec = s.config.context.windows.front();
  GtkWidget* w = gtk_application_window_new(s.app);
  s.window = GTK_WINDOW(w);
  std::string title(spec.title);
  gtk_window_set_title(s.window, title.c_str());
  gtk_window_set_default_size(s.window, spec.inner.width, spec.inner.height);
  GdkGeometry geometry{};
  geometry.min_width = spec.min_inner.width;
  geometry.min_height = spec.min_inner.height;
  gtk_window_set_geometry_hints(s.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(w, std::string(spec.label).c_str());
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), nullptr);
  s.view = make_view(s);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(s.view));
  gtk_widget_show(GTK_WIDGET(s.view));
  // For example, the default spec gives the origin plus "/index.html", whose path serve_page looks
  // up as the asset key "/index.html".
  std::string uri = fmt::format("{}/{}", kPageOrigin, spec.page);
  webkit_web_view_load_uri(s.view, uri.c_str());
}

// The tray icon, from the context's default icon written as a PNG into a
// private folder.
std::expected<void, std::string> make_tray(Shell& s) {
  GError* err = nullptr;
  // GLib replaces XXXXXX to make a fresh folder under the temporary directory.
  gchar* dir = g_dir_make_tmp("qfc-tray-XXXXXX", &err);
  if (!dir) {
    std::string text = err ? err->message : "icon";
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  const std::string tray_dir = dir;
  g_free(dir);
  {
    // Recorded before the icon is written, so the failure path's remove_tray_dir also takes a
    // half-filled folder.
    std::lock_guard lock(s.tray_dir_mu);
    s.tray_dir = tray_dir;
  }
  const auto& icon = s.config.context.icon;
  // Wraps the static icon bytes without copying: 32 pixels wide with a row stride of 32×4 = 128
  // bytes and alpha on. No destroy function is given because the bytes are static.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                               kIconSide * 4, nullptr, nullptr);
  std::string png = tray_dir + "/" + std::string(kTrayIconName) + ".png";
  gboolean saved = pixbuf && gdk_pixbuf_save(pixbuf, png.c_str(), "png", &err, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  if (!saved) {
    if (err) g_error_free(err);
    return std::unexpected(std::string("icon"));
  }

  GtkWidget* menu = gtk_menu_new();
  struct Item {
    const char* id;
    const char* text;
  } items[] = {{"show", "显示"}, {"disconnect", "断开连接"}, {"quit", "退出"}};
  for (const auto& item : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text);
    // The id is a string literal, so the pointer handed to menu_event stays valid; the cast only
    // fits gpointer.
    g_signal_connect(mi, "activate", G_CALLBACK(menu_event), const_cast<char*>(item.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);

  std::string id(s.config.context.identity.identifier);
  std::string name(kTrayIconName);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  s.indicator = app_indicator_new_with_path(id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            tray_dir.c_str());
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(s.indicator, GTK_MENU(menu));
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

void on_startup(GApplication*, gpointer) {
  Shell* s = g_shell.load();
  make_window(*s);
  // A tray failure ends the process with 101 after logging, printing to stderr and removing the
  // folder.
  if (auto tray = make_tray(*s); !tray) {
    std::string text = fmt::format("托盘图标建不起来:{}", tray.error());
    log::error(kTarget, text);
    std::fputs(fmt::format("{}: {}\n", kStartFailed, text).c_str(), stderr);
    remove_tray_dir(*s);
    platform::process_exit_now(101);
  }
  // The hold keeps the application running while the window is hidden; ending goes through
  // process_exit_now, not a release.
  g_application_hold(G_APPLICATION(s->app));
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
  Shell* s = g_shell.load();
  bool remote = g_application_command_line_get_is_remote(cmdline);
  // A remote call is a second launch forwarded to this primary instance.
  if (!remote && s->first_command_line) {
    s->first_command_line = false;
    if (!has_minimized_arg(s->config.args)) show_main_window(*s);
    return 0;
  }
  show_main_window(*s);  // a second launch: its arguments are ignored
  return 0;
}

}  // namespace

void GtkAppHandle::emit(std::string_view name, std::string_view payload) {
  // Name and payload are encoded as JSON strings, so they reach window.__qfcEmit as literals; a
  // page without that hook ignores the call.
  std::string script = fmt::format("window.__qfcEmit && window.__qfcEmit({}, {});", client::json_compact(Json(name)),
                                   client::json_compact(Json(payload)));
  // emit may be called from any thread. The script runs on the main loop and is dropped while no
  // view exists.
  on_main_loop([script = std::move(script)] {
    Shell* s = g_shell.load();
    if (!s || !s->view) return;
    webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkAppHandle::exit(int code) {
  on_main_loop([code] {
    // remove_tray_dir takes its own lock, since the immediate-end path may also remove the folder
    // off the loop.
    if (Shell* s = g_shell.load()) remove_tray_dir(*s);
    // Threads may still run (a tunnel tearing down): end here, without
    // destructors racing them.
    platform::process_exit_now(code);
  });
}

std::shared_ptr<GtkAppHandle> gtk_app_handle() {
  // Created on first call and shared by every caller for the rest of the process.
  static auto handle = std::make_shared<GtkAppHandle>();
  return handle;
}

std::optional<std::string> page_from_assets(const AppContext& context, std::string_view key) {
  auto stored = context.assets.find(key);
  if (!stored) return std::nullopt;
  // The page is small; its decoded size is bounded here for safety.
  constexpr std::size_t kMaxPage = 4 * 1024 * 1024;
  // Decodes into a 4 MiB buffer. A larger page or corrupt data fails the one-shot decoder and
  // yields nullopt; otherwise the string is cut to the decoded size.
  std::string out(kMaxPage, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(stored->size(), stored->data(), &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

namespace {

// What the program cannot run without, checked before it registers: a
// display for the window and a session bus for the single instance and the
// tray (without it GApplication would run as a second, unreachable
// instance, and the tray icon would have nowhere to go).
std::expected<void, std::string> desktop_present() {
  if (!gtk_init_check(nullptr, nullptr)) {
    // The name reported comes from the display argument if one was given, else from DISPLAY.
    const char* display = gdk_get_display_arg_name();
    if (!display) display = std::getenv("DISPLAY");
    return std::unexpected(
        fmt::format("打不开图形显示(DISPLAY={}):桌面程序要在有桌面的图形会话里运行", display ? display : "未设置"));
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = fmt::format(
        "连不上 D-Bus 会话总线:{}(单实例和托盘图标都要靠它;用 sudo、su 或远程登录启动时常没有它,请在桌面会话里启动)",
        err ? err->message : "");
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  // Only a probe: the connection is released once it is known to open.
  g_object_unref(bus);
  return {};
}

}  // namespace

std::expected<int, std::string> shell_run(ShellConfig config) {
  // Published before desktop_present, so every callback installed later reads this Shell; it is
  // never deleted.
  auto* shell = new Shell{std::move(config)};  // lives until the process ends
  g_shell.store(shell);
  if (auto present = desktop_present(); !present) return std::unexpected(present.error());
  // A termination request quits as 退出 does, or joins a quit already under
  // way; a second request ends the process at once (the tray icon's folder
  // goes too).
  shell->quit = std::make_unique<Quit>(gtk_app_handle(), shell->config.tunnel, shell->config.services, [](int code) {
    if (Shell* s = g_shell.load()) remove_tray_dir(*s);
    platform::process_exit_now(code);
  });
  // The end of the display quits the same way, on the thread that found it
  // (the event loop, which cannot serve the exit request any more); the
  // quit's end removes the folder and ends the process with 0.
  display_loss_watch([](std::string_view display) {
    if (Shell* s = g_shell.load()) s->quit->display_lost(fmt::format("和图形显示({})的连接断了", display));
  });
  // Signals are watched only once `quit` exists, because the callback calls into it.
  auto watch = platform::term_watch_start([](platform::TermRequest r) {
    if (Shell* s = g_shell.load()) s->quit->request(r.name);
  });
  if (!watch) return std::unexpected(fmt::format("接不住终止信号:{}", watch.error()));
  shell->term_watch = std::move(*watch);
  std::string id(shell->config.context.identity.identifier);
  // HANDLES_COMMAND_LINE routes every launch, forwarded second ones included, to on_command_line.
  shell->app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), nullptr);
  GError* err = nullptr;
  // Registration on the session bus decides whether this process is the primary instance. A second
  // launch forwards its command line, and its run returns.
  if (!g_application_register(G_APPLICATION(shell->app), nullptr, &err)) {
    std::string text = err ? err->message : "register";
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  // A NUL-terminated argv built from the shell's own strings, which live as long as the Shell.
  std::vector<char*> argv;
  for (auto& a : shell->config.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(shell->app), static_cast<int>(argv.size() - 1), argv.data());
}

}  // namespace qf::desktop

/*
 * Shows the embedded page in a GTK window and carries calls and events between it and the App. GTK
 * and WebKit objects are touched on the GTK thread; other threads hand it closures through post(),
 * which drain() runs in order. A call from the page arrives in onMessage, is answered on a pool
 * worker and goes back as a script, while App events travel from emit() to the page the same way.
 * File dialogs block the calling worker on a future that the GTK thread fulfils. run() holds the
 * main loop and then takes the parts down in a fixed order.
 */
#include "shell/window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/calls.h"
#include "shell/assets.h"
#include "shell/channel.h"
#include "shell/window/names.h"
#include "shell/window/looks.h"
#include "shell/window/placement.h"
#include "shell/window/pool.h"
#include "shell/window/script.h"
#include "shell/window/title.h"

namespace nx7::shell::window {

using core::fail;
using core::Result;

namespace {

constexpr const char* kPageRoot = "app://nx7/";
constexpr const char* kPageUri = "app://nx7/index.html";
constexpr size_t kMaxWorkers = 32;
constexpr size_t kMaxEarlyEvents = 512;

// A null string counts as no match, so URIs from WebKit can be passed in unchecked.
bool startsWith(const char* s, const char* prefix) {
  return s != nullptr && std::string_view(s).starts_with(prefix);
}

}  // namespace

// State shared by the static GTK callbacks, which get it as their user pointer, and by the
// closures sent to the pool and the queue. These hold it as a raw pointer, so it has to outlive
// the main loop and the workers.
struct Window::Impl {
  struct PendingDialog {
    GtkFileChooserNative* chooser = nullptr;
    std::promise<Result<std::string>> promise;
    // A promise may be set only once, and a second set_value throws. Both the response handler and
    // settleDialogs test this flag first.
    bool settled = false;  // GTK thread only
  };

  // The title is built from the member backendName, not from the parameter, which has been moved
  // from by then. This relies on backendName being declared before title, since members are
  // initialised in declaration order.
  Impl(Window& w, std::string name, AppFactory make)
      : self(w),
        backendName(std::move(name)),
        startApp(std::move(make)),
        title(app::App::title(backendName)),
        pool(kMaxWorkers) {}

  Window& self;
  std::string backendName;
  AppFactory startApp;
  // Null until startPrimary has run. It stays null in a process whose start was handed to an
  // earlier instance, so the teardown in run() tests it.
  std::unique_ptr<app::App> app;
  std::unique_ptr<app::Calls> calls;
  std::unique_ptr<Channel> channel;  // --call and later --serve starts
  bool smoke = false;
  bool smokeFailed = false;
  bool smokeDone = false;
  std::string smokeInfo;

  // GTK thread only.
  std::thread::id gtkThread;
  GtkApplication* gapp = nullptr;
  // win and view are both set to null in onDestroy. Tasks that were queued earlier can run after
  // that, so they test these pointers before use.
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  bool pageReady = false;
  std::deque<std::string> early;  // event scripts sent before the page finished loading
  // closing is true while a beforeClose check is under way; closeApproved lets the next
  // delete-event through without asking the App.
  bool closing = false, closeApproved = false;
  std::vector<std::shared_ptr<PendingDialog>> dialogs;
  PanelTitle title;

  // Work for the GTK thread, run in order from one idle callback.
  std::mutex qmu;
  std::deque<std::function<void()>> queue;
  // True while an idle callback is pending, so a burst of posts shares one drain. Guarded by qmu,
  // like the queue and queueClosed.
  bool scheduled = false;
  bool queueClosed = false;

  WorkerPool pool;

  // Callable from any thread. Returns false once closeQueue has run, and the task is then
  // destroyed without running; emit, show and quit ignore that result and so do nothing after the
  // loop has ended.
  bool post(std::function<void()> fn) {
    std::lock_guard lk(qmu);
    if (queueClosed) return false;
    queue.push_back(std::move(fn));
    if (!scheduled) {
      scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
    return true;
  }

  // Takes the whole queue under the lock but runs it unlocked, because a task may itself call
  // post(), which locks the same mutex. Since scheduled is already false by then, such a task gets
  // a new idle callback and runs after this batch.
  static gboolean drain(gpointer p) {
    auto* d = static_cast<Impl*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(d->qmu);
      batch.swap(d->queue);
      d->scheduled = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  void closeQueue() {
    // Declared outside the locked block so that the tasks are destroyed after the mutex is
    // released; their destructors can wake threads waiting on a promise.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(qmu);
      queueClosed = true;
      dropped.swap(queue);
    }
    // Dropping a dialog task breaks its promise, which ends the waiting call.
  }

  // --- scripts into the page ---

  void runScript(const std::string& script, GAsyncReadyCallback done = nullptr) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, done, done ? this : nullptr);
  }

  // Before the page has finished loading there is no script in it to take an event, so events wait
  // in early. Beyond 512 the oldest goes first: the 513th pushes out the first, and the latest
  // state still reaches the page.
  void sendEvent(const std::string& script) {
    if (!view) return;
    if (!pageReady) {
      early.push_back(script);
      if (early.size() > kMaxEarlyEvents) early.pop_front();
      return;
    }
    runScript(script);
  }

  // Runs when the page has evaluated the reply to Info. Success is printed here rather than when
  // the answer was made, so that a script error in the page also counts as a failure.
  static void smokeReplied(GObject* obj, GAsyncResult* res, gpointer p) {
    auto* d = static_cast<Impl*>(p);
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
    if (v) g_object_unref(v);
    if (err) {
      d->smokeFail(std::string("the reply did not reach the page: ") + err->message);
      g_error_free(err);
      return;
    }
    // The page loaded from our scheme, called through the bridge and took the answer.
    std::printf("SMOKE OK %s\n", d->smokeInfo.c_str());
    std::fflush(stdout);
    d->self.quit();
  }

  void smokeFail(const std::string& why) {
    if (smokeFailed) return;
    // Marks the run as decided, so that run() does not print a second failure line about Info
    // never having been called.
    smokeDone = true;
    smokeFailed = true;
    std::printf("SMOKE FAIL %s\n", why.c_str());
    std::fflush(stdout);
    forceClose();
  }

  // --- calls from the page ---

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
    auto* d = static_cast<Impl*>(p);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Only our own page may call.
    if (!d->calls || !d->view || !startsWith(webkit_web_view_get_uri(d->view), kPageRoot)) return;
    if (!jsc_value_is_string(v)) return;
    char* s = jsc_value_to_string(v);
    // The text is freed right after parsing, so the parsed call must not keep views into it.
    auto call = app::Calls::parse(s);
    g_free(s);
    // Without an id there is nobody to answer.
    if (!call || !call->id) {
      std::fprintf(stderr, "nx7-control-panel: ignored a malformed message from the page\n");
      return;
    }
    // The App may take long or wait for a file dialog, which needs the GTK thread to keep running.
    // So the answer is made on a worker, and only the finished script is posted back.
    d->pool.submit([d, call = std::move(*call)] {
      app::Answer a = d->calls->answer(call);
      std::string script = bridgeCall("reply", *call.id, a.body);
      bool smokeMark = d->smoke && call.method == "Info" && a.body["ok"] == true;
      std::string mark = smokeMark ? jsLiteral(a.body["result"]) : "";
      d->post([d, script = std::move(script), smokeMark, mark = std::move(mark)] {
        // smokeDone is tested here and not on the worker because it belongs to the GTK thread. If
        // several Info answers are under way, the first to arrive decides the run and the others
        // are sent as plain replies.
        if (smokeMark && !d->smokeDone) {
          d->smokeDone = true;
          d->smokeInfo = mark;
          d->runScript(script, &Impl::smokeReplied);
          return;
        }
        d->runScript(script);
      });
    });
  }

  // --- the page's files ---

  static void onScheme(WebKitURISchemeRequest* req, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* rawPath = webkit_uri_scheme_request_get_path(req);
    // Leading slashes are stripped to get the asset name: "/index.html" becomes "index.html", and
    // "/" ends up empty and so also means index.html.
    std::string path = rawPath ? rawPath : "/";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const Asset* a = startsWith(uri, kPageRoot) ? findAsset(path) : nullptr;
    if (!a) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    // The stream reads the asset's bytes in place, without a copy or a free function, so they must
    // stay valid until WebKit has read them.
    GInputStream* in = g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, static_cast<gint64>(a->size));
    std::string type(mimeType(path));
    // WebKit's content type takes the bare type, while the header below carries the full value.
    // "text/html; charset=utf-8" is cut to "text/html"; without a semicolon find gives npos and
    // the whole string is kept.
    webkit_uri_scheme_response_set_content_type(res, type.substr(0, type.find(';')).c_str());
    webkit_uri_scheme_response_set_status(res, 200, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(h, "Content-Type", type.c_str());
    // The response takes over the headers, so they are not released here, unlike the response and
    // the stream.
    webkit_uri_scheme_response_set_http_headers(res, h);
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(in);
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* dec, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default handling; TRUE below says it has been made
    // here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(dec));
      if (startsWith(webkit_uri_request_get_uri(webkit_navigation_action_get_request(a)), kPageRoot)) {
        webkit_policy_decision_use(dec);
        return TRUE;
      }
    }
    // Nothing but our own page opens in this window, and no other window opens.
    webkit_policy_decision_ignore(dec);
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
    auto* d = static_cast<Impl*>(p);
    // A reload makes the page unready again, so events sent meanwhile are kept and replayed, in
    // order, once it has finished.
    if (ev == WEBKIT_LOAD_STARTED) d->pageReady = false;
    if (ev != WEBKIT_LOAD_FINISHED) return;
    d->pageReady = true;
    auto early = std::move(d->early);
    d->early.clear();
    for (const auto& s : early) d->runScript(s);
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer p) {
    auto* d = static_cast<Impl*>(p);
    std::fprintf(stderr, "nx7-control-panel: the page did not load (%s): %s\n", uri ? uri : "", err->message);
    if (d->smoke) d->smokeFail(std::string("the page did not load: ") + err->message);
    return FALSE;
  }

  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer p) {
    auto* d = static_cast<Impl*>(p);
    std::fprintf(stderr, "nx7-control-panel: the page's process ended; reloading it\n");
    if (d->smoke) return d->smokeFail("the page's process ended");
    webkit_web_view_reload(view);
  }

  // --- window life ---

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* d = static_cast<Impl*>(p);
    if (d->closeApproved || !d->app) return FALSE;
    if (!d->closing) {
      d->closing = true;
      // The guard may close the panel service, which can take a moment: not on this thread.
      d->pool.submit([d] {
        bool ok = d->app->beforeClose();
        d->post([d, ok] {
          d->closing = false;
          if (ok) d->forceClose();
        });
      });
    }
    return TRUE;
  }

  // Also releases the workers waiting on open dialogs, which get an empty string, the same answer
  // as a cancel.
  static void onDestroy(GtkWidget*, gpointer p) {
    auto* d = static_cast<Impl*>(p);
    d->win = nullptr;
    d->view = nullptr;
    d->settleDialogs();
  }

  // GLib calls this from the main loop, not in signal context, so it may touch GTK. The source is
  // kept because run() removes it by its id, which must still exist then.
  static gboolean onSignal(gpointer p) {
    static_cast<Impl*>(p)->forceClose();
    return G_SOURCE_CONTINUE;
  }

  // Closes without asking beforeClose: destroying a widget sends no delete-event. With no window
  // left to end the application, the main loop is told to quit.
  void forceClose() {
    closeApproved = true;
    if (win) {
      gtk_widget_destroy(win);
    } else if (gapp) {
      g_application_quit(G_APPLICATION(gapp));
    }
  }

  void settleDialogs() {
    auto all = std::move(dialogs);
    dialogs.clear();
    for (auto& pd : all) {
      if (!pd->settled) {
        pd->settled = true;
        pd->promise.set_value(std::string());
      }
      if (pd->chooser) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pd->chooser));
        g_object_unref(pd->chooser);
        pd->chooser = nullptr;
      }
    }
  }

  // An accepted local file gives its path, a cancel or closed dialog an empty string, and a choice
  // without a local path an error.
  static void onDialogResponse(GtkNativeDialog* native, gint response, gpointer p) {
    auto* d = static_cast<Impl*>(g_object_get_data(G_OBJECT(native), "nx7-impl"));
    auto* pd = static_cast<PendingDialog*>(p);
    Result<std::string> r{std::string()};
    if (response == GTK_RESPONSE_ACCEPT) {
      char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
      if (file) {
        r = std::string(file);
        g_free(file);
      } else {
        r = fail("choose a file on this computer");
      }
    }
    if (!pd->settled) {
      pd->settled = true;
      pd->promise.set_value(std::move(r));
    }
    // Forget it; the chooser goes once this handler has returned.
    std::erase_if(d->dialogs, [&](const std::shared_ptr<PendingDialog>& x) {
      if (x.get() != pd) return false;
      g_object_unref(x->chooser);
      x->chooser = nullptr;
      return true;
    });
  }

  // Runs make on the GTK thread and blocks the caller until the dialog is answered or the window
  // goes. On the GTK thread itself the wait would never end, as the loop that shows the dialog
  // would be stopped.
  Result<std::string> runDialog(std::function<GtkFileChooserNative*(GtkWindow*)> make) {
    if (std::this_thread::get_id() == gtkThread) return fail("a file dialog cannot wait on the window's own thread");
    auto pd = std::make_shared<PendingDialog>();
    auto answer = pd->promise.get_future();
    // pd is moved, not copied, into the task. If the task is dropped unrun, the promise dies with
    // it and get() below throws; a copy left here would keep it alive and the wait would not end.
    bool queued = post([this, pd = std::move(pd), make = std::move(make)]() mutable {
      if (!win) {
        pd->settled = true;
        pd->promise.set_value(fail("the window is closed"));
        return;
      }
      pd->chooser = make(GTK_WINDOW(win));
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pd->chooser), TRUE);
      g_object_set_data(G_OBJECT(pd->chooser), "nx7-impl", this);
      g_signal_connect(pd->chooser, "response", G_CALLBACK(&Impl::onDialogResponse), pd.get());
      dialogs.push_back(pd);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(pd->chooser));
    });
    if (!queued) return fail("the window is closed");
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("the window is closed");
    }
  }

  // --- start ---

  static int onCommandLine(GApplication*, GApplicationCommandLine* cl, gpointer p) {
    auto* d = static_cast<Impl*>(p);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    if (!d->app) {
      d->startPrimary(args);
      return 0;
    }
    d->takeStartupId(cl);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    d->pool.submit([d, args = std::move(args), cwd = std::string(cwd ? cwd : "")] { d->app->secondInstance(args, cwd); });
    return 0;
  }

  // The launcher's token of a second start lets this window raise itself past
  // focus-stealing prevention: XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11
  // (GDK moves the latter from the environment into the platform data).
  void takeStartupId(GApplicationCommandLine* cl) {
    std::string token, startupId;
    if (const gchar* t = g_application_command_line_getenv(cl, "XDG_ACTIVATION_TOKEN")) token = t;
    if (GVariant* pd = g_application_command_line_get_platform_data(cl)) {
      const gchar* s = nullptr;
      // "&s" lends a pointer into the variant, so the text is copied before the variant is
      // released.
      if (g_variant_lookup(pd, "desktop-startup-id", "&s", &s) && s) startupId = s;
      g_variant_unref(pd);
    }
    GdkDisplay* display = gdk_display_get_default();
    bool wayland = false;
#ifdef GDK_WINDOWING_WAYLAND
    wayland = GDK_IS_WAYLAND_DISPLAY(display);
#endif
    // Each platform prefers its own kind of id and falls back to the other: on X11 an empty
    // startup id with token "abc" gives "abc".
    const std::string& id = wayland ? (token.empty() ? startupId : token) : (startupId.empty() ? token : startupId);
    if (!win || id.empty() || id.size() > 1024 || !g_utf8_validate(id.c_str(), -1, nullptr)) return;
#ifdef GDK_WINDOWING_WAYLAND
    // Used by the next gtk_window_present (App::secondInstance shows the window).
    if (wayland) {
      gdk_wayland_display_set_startup_notification_id(display, id.c_str());
      return;
    }
#endif
    gtk_window_set_startup_id(GTK_WINDOW(win), id.c_str());
  }

  // The order counts: the window and view exist before the App is made, and the App, its calls and
  // the channel before the page loads, so the first message from the page finds something to
  // answer it.
  void startPrimary(const std::vector<std::string>& args) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    win = gtk_application_window_new(gapp);
    gtk_window_set_title(GTK_WINDOW(win), title.title().c_str());
    GdkGeometry min{};
    min.min_width = kMinWidth;
    min.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &min, GDK_HINT_MIN_SIZE);
    g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::onDelete), this);
    g_signal_connect(win, "destroy", G_CALLBACK(&Impl::onDestroy), this);

    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "app", &Impl::onScheme, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
    webkit_security_manager_register_uri_scheme_as_local(sm, "app");

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(ucm, "script-message-received::nx7", G_CALLBACK(&Impl::onMessage), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "nx7");

    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ctx);
    g_object_unref(ucm);
    GdkRGBA bg{16 / 255.0, 22 / 255.0, 39 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    if (smoke) webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::onLoadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::onLoadFailed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessGone), this);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    app = startApp(self, self, args);
    // Where the App keeps its files, once it has checked the folder.
    rememberPlacement(GTK_WINDOW(win), app->dataDir());
    // The lambdas here and below hold the App as a raw pointer, which is why run() destroys it
    // only after the channel, the pool and the calls have been stopped.
    calls = std::make_unique<app::Calls>([a = app.get()](const std::string& m, const json& v) { return a->call(m, v); });
    auto served = Channel::serve(
        app->dataDir(), [a = app.get()](const std::string& m, const json& v) { return a->call(m, v); },
        [a = app.get()](const std::vector<std::string>& args, const std::string& cwd) { a->secondInstance(args, cwd); },
        {.host = "window"});
    if (served) {
      channel = std::move(*served);
    } else {
      std::fprintf(stderr, "nx7-control-panel: warning: --call and later starts cannot reach this run: %s\n",
                   served.error().message().c_str());
    }
    webkit_web_view_load_uri(view, kPageUri);
    gtk_widget_show_all(win);
  }
};

Window::Window(std::string backendName, AppFactory startApp)
    : d_(std::make_unique<Impl>(*this, std::move(backendName), std::move(startApp))) {}

Window::~Window() = default;

bool Window::displayAvailable() {
  // Named before GDK opens the display; gtk_init would derive the class "Nx7-control-panel",
  // and both halves of WM_CLASS are to match the desktop entry's StartupWMClass.
  g_set_prgname("nx7-control-panel");
  // Writable arrays rather than literals, since GTK takes a char** and may remove the options it
  // has understood.
  char name[] = "nx7-control-panel", cls[] = "--class=nx7-control-panel";
  char* args[] = {name, cls, nullptr};
  char** argv = args;
  int argc = 2;
  return gtk_init_check(&argc, &argv);
}

int Window::run(const char* argv0, const std::vector<std::string>& packages) {
  auto& d = *d_;
  d.gtkThread = std::this_thread::get_id();
  const char* smoke = std::getenv("NX7_SMOKE");
  d.smoke = smoke != nullptr && std::string_view(smoke) == "1";

  g_set_prgname("nx7-control-panel");
  g_set_application_name("NX7 Control Panel");
  setProgramIcon();
  std::string id = applicationId(d.backendName);
  if (!g_application_id_is_valid(id.c_str())) {
    std::fprintf(stderr, "nx7-control-panel: invalid application id %s\n", id.c_str());
    return 1;
  }
  // The first flag sends a later start's arguments to onCommandLine in the first instance; the
  // second sends its environment too, which takeStartupId reads.
  d.gapp = gtk_application_new(id.c_str(),
                               GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_SEND_ENVIRONMENT));
  g_signal_connect(d.gapp, "command-line", G_CALLBACK(&Impl::onCommandLine), &d);
  guint sigint = g_unix_signal_add(SIGINT, &Impl::onSignal, &d);
  guint sigterm = g_unix_signal_add(SIGTERM, &Impl::onSignal, &d);

  std::vector<std::string> argvText{argv0};
  argvText.insert(argvText.end(), packages.begin(), packages.end());
  std::vector<char*> argv;
  // The pointers refer into argvText, so it must be complete before this loop and unchanged until
  // the application returns. Two packages give three arguments and a closing null.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(d.gapp), static_cast<int>(argvText.size()), argv.data());

  g_source_remove(sigint);
  g_source_remove(sigterm);
  // The main loop has ended and nothing would run queued tasks any more. Closing the queue and
  // settling the dialogs first frees workers blocked in runDialog, before the steps below stop the
  // pool.
  d.closeQueue();
  d.settleDialogs();
  if (d.channel) d.channel->close();
  if (d.app) d.app->shutdown();
  if (d.channel) d.channel->stop();
  d.pool.stop();
  if (d.calls) d.calls->stop();
  d.app.reset();
  g_object_unref(d.gapp);
  d.gapp = nullptr;
  if (d.smoke && !d.smokeDone) {
    std::printf("SMOKE FAIL the window closed before the page called Info\n");
    std::fflush(stdout);
    return 1;
  }
  return d.smokeFailed ? 1 : status;
}

// The script is built on the caller's thread and sent from the GTK thread. The title has its own
// task because PanelTitle is not locked and belongs to that thread; it gives a value only when the
// title changes.
void Window::emit(const std::string& name, const json& payload) {
  std::string script = bridgeCall("event", name, payload);
  d_->post([d = d_.get(), script = std::move(script)] { d->sendEvent(script); });
  if (name == "device" || name == "status" || name == "lost") {
    d_->post([d = d_.get(), name, payload] {
      auto t = d->title.onEvent(name, payload);
      if (t && d->win) gtk_window_set_title(GTK_WINDOW(d->win), t->c_str());
    });
  }
}

void Window::show() {
  d_->post([d = d_.get()] {
    if (!d->win) return;
    gtk_window_deiconify(GTK_WINDOW(d->win));
    gtk_window_present(GTK_WINDOW(d->win));
  });
}

// Asks for a close as the user would: it raises a delete-event, so onDelete lets beforeClose
// decide, unlike forceClose.
void Window::quit() {
  d_->post([d = d_.get()] {
    if (d->win) gtk_window_close(GTK_WINDOW(d->win));
  });
}

Result<std::string> Window::open(const std::string& title, const std::string& filterName, const std::string& pattern,
                                 size_t) {
  // Captured by value, as the strings are used later on the GTK thread.
  return d_->runDialog([=](GtkWindow* parent) {
    GtkFileChooserNative* c =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filterName.c_str());
    gtk_file_filter_add_pattern(f, caseInsensitivePattern(pattern).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(c), f);
    return c;
  });
}

Result<std::string> Window::save(const std::string& defaultName) {
  return d_->runDialog([=](GtkWindow* parent) {
    GtkFileChooserNative* c =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    // GTK 3 replaces an existing file without asking unless this is switched on.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(c), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(c), defaultName.c_str());
    return c;
  });
}

}  // namespace nx7::shell::window

/*
 * Shows a web page in a single GTK window and carries messages between that page and the hub.
 * open_window builds one WindowState, reached through g_window or signal data, and loads the start
 * page from embedded assets over a custom scheme. Page messages enter at on_script_message and go
 * to the hub or to a window operation checked against the grant. Replies and events return through
 * WindowPage::send, a locked queue that an idle callback empties on the GTK thread. A committed
 * load starts a new generation, which makes older frames stale. GTK must be initialised first, and
 * its main loop must run for frames to arrive.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"

#include "shell/link_rules.h"
#include "shell/page_scripts.h"
#include "shell/secrets.h"

namespace gw::shell {
namespace {

struct WindowState;
WindowState* g_window = nullptr;  // the one window; GTK thread only

// One loaded page of the web view. Frames are queued from any thread and handed to the page in one
// script call per main-loop turn; frames meant for a page that has since been replaced are dropped.
class WindowPage final : public PageLink {
 public:
  // The generation is fixed for the life of the object. Comparing it with live_generation is how a
  // page finds out that it has been replaced, so no one has to notify it.
  explicit WindowPage(std::uint64_t generation) : generation_(generation) {}
  void send(std::string frame) override;
  // Replaced by a reload or a navigation.
  bool gone() const override;
  std::uint64_t generation() const { return generation_; }
  // Kept per page rather than per window, so a reload starts again with false and the new page has
  // to ask before it can hold back a close.
  bool close_listened = false;  // GTK thread only

 private:
  std::uint64_t generation_;
};

// Shared by the signal handlers, which get it as their data pointer, and by WindowPage, which goes
// through g_window. Members without a lock belong to the GTK thread; the queue members at the end
// are also touched by threads that send frames.
struct WindowState {
  // Borrowed from the caller of open_window and read for as long as requests and operations come
  // in, so the Context has to outlive the window.
  const Context* context = nullptr;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<platform::Opener> opener;
  WindowCallbacks callbacks;
  std::string csp;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<WindowPage> page;  // GTK thread only
  // Counter for new_page, which increments it before use: the first page gets 1, and 0 stands for
  // no page yet.
  std::uint64_t generation = 0;

  // Guards the queue, flush_scheduled and live_generation together. Whether a frame is still
  // wanted, and whether a flush is already pending, must be decided in the same locked step that
  // queues it.
  std::mutex out_mu;
  std::vector<std::pair<std::uint64_t, std::string>> out;
  bool flush_scheduled = false;
  // Copy of the current page's generation for other threads to compare with, since page and
  // generation above may not be read off the GTK thread.
  std::uint64_t live_generation = 0;  // guarded by out_mu
};

// Runs as a one-shot idle callback on the GTK thread. The script is built and run outside the
// lock, so senders wait only for the swap.
gboolean flush_frames(gpointer) {
  auto* w = g_window;
  std::vector<std::pair<std::uint64_t, std::string>> frames;
  std::uint64_t live;
  {
    std::lock_guard lock(w->out_mu);
    frames.swap(w->out);
    // Cleared in the same locked section as the swap: a frame queued after this point finds the
    // flag false and schedules another flush. Clearing it later could leave such a frame waiting
    // with no flush to pick it up.
    w->flush_scheduled = false;
    live = w->live_generation;
  }
  // on_destroy clears the view, so frames still queued when the window goes away are discarded
  // here.
  if (!w->view) return G_SOURCE_REMOVE;
  // Frames are pasted in as script source, so each one has to be a valid JavaScript expression.
  // The && guard makes the call do nothing while the page has not defined the receiver.
  std::string script =
      "window." + std::string(kWindowReceiveFunction) + "&&window." + std::string(kWindowReceiveFunction) + "([";
  bool any = false;
  for (auto& [gen, frame] : frames) {
    // A page can be replaced between queueing and flushing. With live at 2 and the queue holding
    // (1,a), (2,b), (2,c), the receiver gets [b,c].
    if (gen != live) continue;
    if (any) script += ',';
    script += frame;
    any = true;
  }
  script += "]);";
  if (any)
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// Callable from any thread, because it only queues and leaves the WebKit call to flush_frames. A
// frame from a replaced page is dropped silently; callers that care can ask gone().
void WindowPage::send(std::string frame) {
  auto* w = g_window;
  if (!w) return;
  std::lock_guard lock(w->out_mu);
  if (generation_ != w->live_generation) return;
  w->out.emplace_back(generation_, std::move(frame));
  // At most one flush is pending at a time, so a burst of frames costs one idle callback and one
  // script call.
  if (!w->flush_scheduled) {
    w->flush_scheduled = true;
    g_idle_add(flush_frames, nullptr);
  }
}

bool WindowPage::gone() const {
  auto* w = g_window;
  if (!w) return true;
  std::lock_guard lock(w->out_mu);
  return generation_ != w->live_generation;
}

// Makes a fresh page current, and with that retires the previous one: its gone() turns true and
// its later sends are dropped. Runs on the GTK thread.
void new_page(WindowState* w) {
  auto page = std::make_shared<WindowPage>(++w->generation);
  {
    std::lock_guard lock(w->out_mu);
    // Must be set before the hub learns of the page. Otherwise a frame sent to it during attach
    // would carry a generation that is not live yet and be lost.
    w->live_generation = page->generation();
  }
  w->page = page;
  w->hub->attach(page);
}

void answer(const std::shared_ptr<WindowPage>& page, const nlohmann::json& id, Answer a) {
  page->send(answer_frame(id, a));
}

// Cuts parameters off a content type: "text/html; charset=utf-8" gives "text/html". Without a
// semicolon find returns npos and the whole text is kept.
std::string mime_of(std::string_view content_type) {
  return std::string(content_type.substr(0, content_type.find(';')));
}

// ------------------------------------------------------------------------------------------------
// gigwarden://app/... serves the embedded files

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The trailing slash matters: without it, a host that merely starts with the same text would
  // also match.
  const std::string prefix = std::string(kPageOrigin) + "/";
  const Asset* asset = nullptr;
  if (uri.rfind(prefix, 0) == 0) {
    if (path.empty() || path == "/") path = "/" + w->context->window.page;
    asset = find_asset(w->context->assets, path);
  }
  GInputStream* stream;
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", w->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
  WebKitURISchemeResponse* response;
  if (asset) {
    // WebKit takes the type from these headers once they are set; without it, nosniff refuses style sheets.
    soup_message_headers_append(headers, "Content-Type", std::string(asset->content_type).c_str());
    // The stream reads the asset's bytes in place, with no copy and no free function, so the
    // assets must stay in memory while WebKit is still reading.
    stream =
        g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, mime_of(asset->content_type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
  } else {
    static constexpr char kMissing[] = "not found";
    // sizeof counts the terminating zero, so one is taken off: 9 bytes are sent, not 10. The text
    // is static because the stream may be read after this function returns.
    stream = g_memory_input_stream_new_from_data(kMissing, sizeof kMissing - 1, nullptr);
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    response = webkit_uri_scheme_response_new(stream, sizeof kMissing - 1);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ------------------------------------------------------------------------------------------------
// Window operations a page may call (the grant lists them)

std::optional<double> number_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A missing key, a wrong type and an empty string look the same to the caller.
std::string string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 and "true" give false.
bool flag_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Turns the page's {name, extensions} entries into chooser filters. Malformed entries and
// non-string extensions are skipped without failing the dialog.
void add_filters(GtkFileChooser* chooser, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& ext : f["extensions"]) {
        if (!ext.is_string()) continue;
        std::string e = ext.get<std::string>();
        // Patterns are case-sensitive: match the lower, upper and given spelling.
        gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
        std::string lower = e, upper = e;
        // The cast to unsigned char is needed because tolower and toupper are undefined for
        // negative values, which plain char can hold for non-ASCII bytes.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
    }
    // The chooser takes over the filter's floating reference, so there is nothing to unref here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// What an open dialog needs to answer later. It holds the page that asked, not the current one, so
// after a reload the answer is dropped instead of reaching a page that never requested it.
struct DialogRequest {
  std::shared_ptr<WindowPage> page;
  nlohmann::json id;
  bool multiple = false;
};

// Takes back ownership of the request made in open_file_dialog, so it must run only once per
// request. The page gets null on cancel, an array if it asked for multiple files, and otherwise a
// single path.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(data));
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (req->multiple) {
      result = nlohmann::json::array();
      for (GSList* l = files; l; l = l->next) result.push_back(static_cast<const char*>(l->data));
    } else if (files) {
      result = static_cast<const char*>(files->data);
    }
    g_slist_free_full(files, g_free);
  }
  // File names on Linux are arbitrary bytes. The replace handler substitutes invalid UTF-8, where
  // the default dump would throw out of a GTK callback.
  answer(req->page, req->id, {true, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  g_object_unref(dialog);
}

// Shows the dialog and returns at once; the answer follows from on_dialog_response. For a save,
// the directory and multiple flags are ignored.
void open_file_dialog(WindowState* w, bool save, const nlohmann::json& id, const nlohmann::json& args) {
  const bool directory = !save && flag_arg(args, "directory");
  const bool multiple = !save && flag_arg(args, "multiple");
  std::string title = string_arg(args, "title");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                             GTK_WINDOW(w->window), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, args);
  std::string default_path = string_arg(args, "defaultPath");
  // An existing directory just becomes the starting folder. For a save, "/tmp/out.json" opens /tmp
  // with the name out.json filled in, while a bare "out.json" sets the name only, since its
  // dirname "." says nothing useful. For an open, the file itself is preselected.
  if (!default_path.empty()) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(default_path.c_str());
      gchar* base = g_path_get_basename(default_path.c_str());
      if (default_path.find('/') != std::string::npos) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  auto* req = new DialogRequest{w->page, id, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Idle wrapper around destroy_window, so the window is not torn down from inside the handler of
// the message that asked for it.
gboolean destroy_later(gpointer) {
  destroy_window();
  return G_SOURCE_REMOVE;
}

// Runs one operation for the current page and answers under the given id, straight away except for
// the file dialogs, which answer when closed. The grant is checked before the name, so an unknown
// operation is usually refused as not allowed; the last line is reached only if the grant lists a
// name not handled here.
void window_operation(WindowState* w, const std::string& op, const nlohmann::json& id, const nlohmann::json& args) {
  const auto& grant = w->context->grant;
  if (std::find(grant.begin(), grant.end(), op) == grant.end())
    return answer(w->page, id, {false, "operation " + op + " is not allowed"});
  auto ok = [&](const nlohmann::json& v) { answer(w->page, id, {true, v.dump()}); };
  if (op == "window:set_size") {
    auto width = number_arg(args, "width"), height = number_arg(args, "height");
    // Checked before rounding: 0.6 is refused although it would round to 1, and 800.5 becomes 801.
    if (!width || !height || *width < 1 || *height < 1)
      return answer(w->page, id, {false, "window size needs a positive width and height"});
    gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(std::lround(*width)),
                      static_cast<int>(std::lround(*height)));
    return ok(nullptr);
  }
  if (op == "window:is_maximized") return ok(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window))));
  if (op == "window:current_monitor") {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // There is no GdkWindow until the widget is realised, so a window that was not shown yet
    // reports null instead of a monitor.
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
    if (!monitor) return ok(nullptr);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area, geometry;
    gdk_monitor_get_workarea(monitor, &area);
    gdk_monitor_get_geometry(monitor, &geometry);
    // Physical pixels, as the page divides by the scale factor itself.
    auto rect = [scale](const GdkRectangle& r) {
      return nlohmann::json{
          {"x", r.x * scale}, {"y", r.y * scale}, {"width", r.width * scale}, {"height", r.height * scale}};
    };
    const char* model = gdk_monitor_get_model(monitor);
    return ok({{"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
               {"scaleFactor", scale},
               {"size", rect(geometry)},
               {"workArea", rect(area)}});
  }
  if (op == "webview:set_zoom") {
    auto factor = number_arg(args, "factor");
    if (!factor || *factor <= 0) return answer(w->page, id, {false, "zoom needs a positive factor"});
    webkit_web_view_set_zoom_level(w->view, *factor);
    return ok(nullptr);
  }
  if (op == "window:close_requested") {
    w->page->close_listened = flag_arg(args, "listen");
    return ok(nullptr);
  }
  if (op == "window:destroy") {
    ok(nullptr);
    // The order works because idle callbacks of equal priority run in the order they were added,
    // and the answer's flush was scheduled first.
    g_idle_add(destroy_later, nullptr);  // let the answer go out first
    return;
  }
  if (op == "dialog:open" || op == "dialog:save") return open_file_dialog(w, op == "dialog:save", id, args);
  answer(w->page, id, {false, "unknown window operation " + op});
}

// ------------------------------------------------------------------------------------------------
// Signals

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // Remote pages the view may have navigated to get no access to commands.
  const char* uri = webkit_web_view_get_uri(w->view);
  const std::string prefix = std::string(kPageOrigin) + "/";
  if (!uri || std::string_view(uri).rfind(prefix, 0) != 0) {
    gw::log::warn("shell", "window: ignored a message from {}", uri ? uri : "an unknown page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto parsed = parse_page_message(text);
  g_free(text);
  if (auto* bad = std::get_if<PageMessageError>(&parsed)) {
    gw::log::warn("shell", "window: {}", bad->text);
    // Without a readable id there is no call to answer, so the log line is the only trace.
    if (bad->id) answer(w->page, *bad->id, {false, bad->text});
    return;
  }
  auto& message = std::get<PageMessage>(parsed);
  if (is_secret_op(message.op)) return w->hub->secret_operation(std::move(message), w->page);
  if (!message.op.empty()) {
    const nlohmann::json* args = std::get_if<nlohmann::json>(&message.args);
    // Arguments that are not JSON are passed on as null, which the argument helpers treat as
    // having no keys.
    return window_operation(w, message.op, message.id, args ? *args : nlohmann::json(nullptr));
  }
  w->hub->invoke(std::move(message), w->page);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Commit is the moment the new document replaces the old one. Switching on an earlier event
  // would cut off a page that stays in place when the load fails.
  if (event == WEBKIT_LOAD_COMMITTED) new_page(static_cast<WindowState*>(data));
}

// Gathers what opens_externally decides on. The mouse button is reported only for real link
// clicks; script navigations and other kinds get 0.
LinkClick link_click(WebKitNavigationAction* action, bool new_window, const char* uri) {
  const guint mods = webkit_navigation_action_get_modifiers(action);
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  return LinkClick{
      .url = uri ? uri : "",
      .new_window = new_window,
      .button = clicked ? static_cast<int>(webkit_navigation_action_get_mouse_button(action)) : 0,
      .ctrl = (mods & GDK_CONTROL_MASK) != 0,
      .shift = (mods & GDK_SHIFT_MASK) != 0,
      .alt = (mods & GDK_MOD1_MASK) != 0,
      .meta = (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
  };
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Other decision types, such as responses, are not navigation decisions, so the cast below would
  // be wrong for them. FALSE leaves the choice to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* w = static_cast<WindowState*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!opens_externally(link_click(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, uri))) return FALSE;
  webkit_policy_decision_ignore(decision);
  // The handler may take a moment to start; the window must not wait for it.
  std::thread([opener = w->opener, url = std::string(uri)] {
    if (auto st = opener->open(url); !st.ok()) gw::log::error("shell", "could not open {}: {}", url, st.error_text());
  }).detach();
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }  // one window only

// Finishes a dialog begun in on_script_dialog. Any response but OK, including closing the box,
// counts as not confirmed. Closing the script dialog lets the page's script continue, and the
// unref matches the reference taken there.
void on_message_dialog_response(GtkDialog* box, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  const auto kind = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and leave-page questions fall through to WebKit's built-in dialogs.
  if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // The message goes in through "%s" because it is page text: a percent sign in it must not be
  // read as a format.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(w->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), w->context->window.title.c_str());
  // Keeps the script dialog alive after this handler returns TRUE, so that it can be answered
  // later from the response callback.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(on_message_dialog_response), dialog);
  gtk_widget_show(box);
  return TRUE;
}

// Returning FALSE lets GTK destroy the window, which leads to on_destroy; returning TRUE keeps it
// open.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->page || !w->page->close_listened) return FALSE;  // nobody listens: close
  // The page decides, and destroys the window itself when it lets the close pass.
  w->page->send(event_frame(kCloseRequestedEvent, "null"));
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // The pointers are cleared first, so a flush that is still pending finds no view and
  // destroy_window becomes a no-op, even if the exit callback calls it.
  w->view = nullptr;
  w->window = nullptr;
  if (w->callbacks.on_exit_request) w->callbacks.on_exit_request();
  gtk_main_quit();
}

gboolean on_ready(gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (w->callbacks.on_ready) w->callbacks.on_ready();
  return G_SOURCE_REMOVE;
}

// The web-view switches, mapped to the engine's own settings where it has them: background
// timer throttling, renderer backgrounding and occluded-window backgrounding all come down to
// what a hidden page may skip.
void keep_full_rate_in_background(WebKitSettings* settings) {
  static constexpr const char* kHiddenPageThrottles[] = {
      "HiddenPageDOMTimerThrottling", "HiddenPageDOMTimerThrottlingAutoIncreases",
      "PageVisibilityBasedProcessSuppression", "HiddenPageCSSAnimationSuspension"};
  // Features are matched by identifier at run time, so a name this WebKit does not know is passed
  // over without an error.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    for (const char* id : kHiddenPageThrottles)
      if (std::string_view(webkit_feature_get_identifier(f)) == id)
        webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

#ifdef GW_TEST_HOOKS
// Gives an empty string if the file cannot be opened.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
#endif

}  // namespace

// gtk_init_check reports a missing display by returning false, where gtk_init would end the
// process. Call this before open_window.
bool init_gtk() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display for the window\n");
    return false;
  }
  return true;
}

// Builds the window, starts loading the page and returns; events are handled once the caller runs
// the GTK main loop. The order inside matters: scheme, scripts and signal handlers have to be in
// place before the load starts.
void open_window(const Context& context, std::shared_ptr<Hub> hub, std::shared_ptr<platform::Opener> opener,
                 WindowCallbacks callbacks) {
  // Pages held by the hub or by an open dialog still reach this state through g_window after the
  // window is closed, and lock its mutex, so it is not deleted with the window.
  auto* w = new WindowState();  // lives until the process ends
  g_window = w;
  w->context = &context;
  w->hub = std::move(hub);
  w->opener = std::move(opener);
  w->callbacks = std::move(callbacks);
  const std::string scheme_source = std::string(kPageScheme) + ":";
  // Rendered once here and sent with each response of serve_page_file.
  w->csp = context.csp.render(scheme_source, scheme_source);
  const auto& cfg = context.window;

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", cfg.dark_theme ? TRUE : FALSE, nullptr);

  // Website data on disk (not private browsing): the front end keeps its project in local storage.
  const std::string id = context.identity.identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  WebKitWebsiteDataManager* data = cfg.private_browsing
                                       ? webkit_website_data_manager_new_ephemeral()
                                       : webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                         "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), serve_page_file, w, nullptr);
  // Secure and CORS-enabled so that module scripts, fetch and storage work as on an https origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler name is registered, so no message can arrive while nobody is
  // listening.
  g_signal_connect(content, ("script-message-received::" + std::string(kMessageHandlerName)).c_str(),
                   G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageHandlerName).c_str());
  const std::string page_pattern = std::string(kPageOrigin) + "/*";
  // Null-terminated list of URL patterns. It keeps the injected scripts out of any other origin
  // the view might navigate to.
  const gchar* allow[] = {page_pattern.c_str(), nullptr};
  auto add_script = [&](const std::string& source) {
    // Injection at document start puts the script ahead of the page's own, which can then rely on
    // it. Frames inside the page do not get it.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(window_ipc_script(context.web_service));

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!cfg.background_throttling) keep_full_rate_in_background(settings);
#ifdef GW_TEST_HOOKS
  // Tests script the page and read its console.
  if (const char* path = std::getenv("GW_TEST_USER_SCRIPT"); path && *path) add_script(read_file(path));
  if (const char* console = std::getenv("GW_TEST_CONSOLE"); console && *console)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "settings", settings, nullptr));
  // The view holds its own references to these three, so the local ones can go.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
  // Seen until the page paints its own background, which avoids a white flash in the dark theme.
  GdkRGBA dark = {0.08, 0.09, 0.11, 1.0};
  if (cfg.dark_theme) webkit_web_view_set_background_color(w->view, &dark);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_widget_set_name(w->window, cfg.label.c_str());
  gtk_window_set_role(window, cfg.label.c_str());
  gtk_window_set_title(window, cfg.title.c_str());
  gtk_window_set_default_size(window, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, cfg.resizable);
  gtk_window_set_decorated(window, cfg.decorated);
  gtk_window_set_deletable(window, cfg.closable);
  gtk_window_set_keep_above(window, cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, cfg.skip_taskbar);
  gtk_window_set_accept_focus(window, cfg.focusable);
  gtk_window_set_focus_on_map(window, cfg.focused);
  // Exactly 32 × 32 pixels of 4 bytes, 4096 in all; with data of any other size the window gets no
  // icon. The pixbuf uses the bytes in place, so they must stay in the context.
  if (context.icon_rgba.size() == 32 * 32 * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

  // Gives the window a current page before anything is loaded, so handlers do not meet a null
  // page. The first commit replaces it, so the first real document has generation 2.
  new_page(w);
  webkit_web_view_load_uri(w->view, (std::string(kPageOrigin) + "/" + cfg.page).c_str());
  if (cfg.visible) gtk_widget_show_all(w->window);
  // Deferred to the main loop, so the callback runs after this function has returned and not
  // halfway through the caller's setup.
  g_idle_add(on_ready, w);
}

// Does nothing before open_window or after the window is gone. It emits no delete-event, so a page
// that listens for close requests is not asked again.
void destroy_window() {
  if (g_window && g_window->window) gtk_widget_destroy(g_window->window);
}

}  // namespace gw::shell

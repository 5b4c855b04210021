#pragma once
// The desktop shell: shows the embedded front end in a window (or serves it on the loopback bridge),
// hands every command invocation of a page to the application's one command handler on one command
// thread, and carries answers, progress messages and events back to the pages.
//
// What the application uses:
//   Context     configuration + embedded files; built once by generate_context() (on a big-stack thread).
//   App         installs the command handler, the setup hook and the run-event callback, then run().
//   Invocation  one call from a page: command name, arguments, channels, and exactly one answer.
//   PageEvents  emits events to every connected page, from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "base/json.h"
#include "base/result.h"

namespace gw::shell {

// ---------------------------------------------------------------------------------------------------
// Embedded files

struct Asset {
  std::string_view path;          // absolute within the page origin: "/index.html", "/assets/x-1a2b.js"
  std::string_view content_type;  // chosen by extension when the table was packed
  std::span<const std::uint8_t> bytes;
};
using AssetTable = std::span<const Asset>;

const Asset* find_asset(AssetTable table, std::string_view path);

// ---------------------------------------------------------------------------------------------------
// Configuration

struct ProductIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct WindowSettings {
  std::string label;
  std::string page;  // entry file of the front end
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  bool dark_theme = false;
  bool background_throttling = true;
  std::string browser_arguments;  // the web-view switches; the window maps those it has equivalents for
  bool resizable = true, maximizable = true, minimizable = true, closable = true, decorated = true;
  bool shadow = true, visible = true, focused = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false;
  bool skip_taskbar = false, private_browsing = false;
};

// The page's policy, directive by directive in their order. Two placeholder sources stand for the
// shell's own origins, which differ between the window and the loopback bridge.
struct ContentSecurityPolicy {
  static constexpr std::string_view kShellFiles = "{shell-files}";
  static constexpr std::string_view kShellCommands = "{shell-commands}";
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;

  // Joins the directives with "; ", putting the given origins (blank-separated, may be empty) in place
  // of the placeholders.
  std::string render(std::string_view shell_files, std::string_view shell_commands) const;
};

struct Context {
  ProductIdentity identity;
  std::string dev_url;  // development server page (checked when the context is built)
  WindowSettings window;
  ContentSecurityPolicy csp;
  std::vector<std::string> grant;  // shell operations a page of the window may call (see window ops)
  std::string web_service;         // the web service's base address (https://host/api), handed to pages
  AssetTable assets;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32 window icon
};

// Materialises the fixed configuration around the given file table. Fails when the configuration
// cannot be built; the caller ends the process with exit code 101 then.
Result<Context> generate_context(AssetTable assets);

// ---------------------------------------------------------------------------------------------------
// Events

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Emits an event (name + JSON payload) to every connected page. Cheap to copy, usable from any thread;
// a default-constructed one emits nowhere.
class PageEvents final : public EventEmitter {
 public:
  PageEvents() = default;
  explicit PageEvents(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  // `payload_json` must be JSON text; text that is not is replaced by null and logged.
  void emit(std::string_view event, std::string payload_json) const override;

 private:
  std::shared_ptr<EventSink> sink_;
};

// ---------------------------------------------------------------------------------------------------
// Invocations

// The answer as it leaves the shell: `ok` with the JSON text of the value, or the error text.
struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// Arguments as the page sent them: a JSON value (normally an object of named arguments) or a raw
// byte body.
using Arguments = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// A progress channel the page passed as an argument value {"__channel": C}. Messages reach the
// channel's handler in the page in the order they were sent.
class Channel {
 public:
  using Sink = std::function<bool(std::int64_t channel, std::string message_json)>;
  Channel(std::int64_t id, Sink sink) : id_(id), sink_(std::move(sink)) {}

  std::int64_t id() const { return id_; }
  // Sends one message (JSON text); false when the page that made the channel is gone.
  bool send(std::string message_json) const;
  template <class Json>
    requires requires(const Json& j) { j.dump(); }
  bool send_json(const Json& message) const {
    return send(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

 private:
  std::int64_t id_;
  Sink sink_;
};

// One answer's share of what its asker may hold unsent (a bridge page's bound), held from the moment the
// answer is made until it is written. A transport that bounds its askers gives one with each invocation.
class AnswerRoom {
 public:
  virtual ~AnswerRoom() = default;  // gives back what it holds
  // Holds `bytes` in all for the answer (more or less than before); false when the asker has not that much
  // room: it is cut off then, as one that stopped reading, and the room keeps what it held.
  virtual bool hold(std::size_t bytes) = 0;
  // What it holds, handed to the frame that carries the answer; it holds nothing after.
  virtual std::size_t hand_over() = 0;
};

class Invocation {
 public:
  using Responder = std::function<void(Answer)>;
  // True once the page or connection that asked has gone: nobody is left to take the answer.
  using GoneProbe = std::function<bool()>;

  // Transports build invocations; application tests build them with their own responder and sink.
  static std::shared_ptr<Invocation> create(std::string command, Arguments args, Responder responder,
                                            Channel::Sink channels = {}, PageEvents app = {}, GoneProbe gone = {},
                                            std::shared_ptr<AnswerRoom> room = {});
  ~Invocation();  // an invocation dropped unanswered answers an internal error
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  const std::string& command() const { return command_; }
  bool has_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(args_); }
  // The JSON arguments; JSON null when the page sent a byte body.
  const nlohmann::json& args() const;
  // The byte body; empty when the page sent JSON.
  std::span<const std::uint8_t> bytes() const;

  // The channel named by an argument value, when that value is {"__channel": integer}.
  std::optional<Channel> channel(const nlohmann::json& value) const;
  const PageEvents& app() const { return app_; }

  // Exactly one of these, exactly once, from any thread. Answering twice is a programming error:
  // it asserts in debug builds and is logged and ignored otherwise. `json_text` must be JSON text;
  // a reply that is not is turned into an internal error rather than sent broken.
  void resolve(std::string json_text);
  template <class Json>
    requires requires(const Json& j) { j.dump(); }
  void resolve_json(const Json& value) {
    resolve(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Answers with `value` as the program's JSON writer writes it, which needs no check. Room for the text is
  // held before the text is made, so nothing is written for an asker that has no room left.
  void resolve_value(const json::OrderedValue& value);
  void reject(std::string error_text);
  // Answers only when nobody has answered yet; true when this call answered.
  bool try_reject(std::string error_text);
  bool answered() const;

  // Holds room for an answer of `bytes` in what the asker may hold unsent, from now until the answer is
  // written: a command that makes a large answer holds it before making it, and an answer's text is held
  // before it is made. False when the asker has not that room: it is cut off, and this invocation is
  // abandoned. Without a room (the asker has no bound) always true.
  bool hold_answer_room(std::size_t bytes);

  // The page or connection that asked has gone. An answer to it is not even made into text.
  bool abandoned() const;
  // When abandoned and not yet answered, settles the invocation without an answer; true then. Work whose
  // only product is its answer is dropped this way instead of being done for nobody.
  bool drop_if_abandoned();

 private:
  Invocation(std::string command, Arguments args, Responder responder, Channel::Sink channels, PageEvents app,
             GoneProbe gone, std::shared_ptr<AnswerRoom> room);
  bool answer(Answer a, bool expect_first);

  std::string command_;
  Arguments args_;
  Responder responder_;
  Channel::Sink channels_;
  PageEvents app_;
  GoneProbe gone_;
  std::shared_ptr<AnswerRoom> room_;
  std::atomic<bool> refused_room_{false};
  std::atomic<bool> answered_{false};
};

// Returns true when it took the invocation (answered now or later); false means "not a command I
// know": the shell then answers "Command {name} not found".
using CommandHandler = std::function<bool(std::shared_ptr<Invocation>)>;

// ---------------------------------------------------------------------------------------------------
// Running

enum class RunEvent {
  Ready,          // event loop running, window created, setup hook done
  ExitRequested,  // the window was asked to close or the process was asked to stop
  Exit,           // final: delivered exactly once, then the process ends
};

using SetupHook = std::function<Status()>;
using RunEventCallback = std::function<void(RunEvent)>;

enum class Mode { Window, Serve };

struct LaunchOptions {
  Mode mode = Mode::Window;
  std::string bind_address = "127.0.0.1";  // loopback bridge only
  std::uint16_t port = 0;                  // loopback bridge only; 0 picks a free port
};

// True when a desktop session can show a window ($DISPLAY or $WAYLAND_DISPLAY set).
bool display_available();

// `gigwarden [--window | --serve [--port N]]`. Without a mode the window is chosen where a display
// exists and the loopback bridge elsewhere.
Result<LaunchOptions> parse_command_line(std::span<const std::string_view> args, bool display);

// Memory blocks of a few megabytes and more go back to the system as soon as they are freed, instead of
// staying with the process. The App sets this when it is made.
void return_large_blocks_when_freed();

class App {
 public:
  explicit App(Context context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Install before run(). Without a handler every command is answered "Command {name} not found".
  void on_command(CommandHandler handler);
  // Runs once on the event-loop thread when the loop is ready (after the window exists). An error
  // ends the process with exit code 101 after a message on standard error.
  void on_setup(SetupHook hook);
  // Called on the event-loop thread for each run event; RunEvent::Exit exactly once, last.
  void on_run_event(RunEventCallback callback);

  PageEvents handle() const;

  // Runs the event loop of the chosen mode and ends the process: exit code 0 after a normal close
  // (the window closed, or the bridge was stopped by SIGINT/SIGTERM), 101 when start-up fails.
  [[noreturn]] void run(const LaunchOptions& options);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace gw::shell

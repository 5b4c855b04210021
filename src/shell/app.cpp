/*
 * Starts the application either in a GTK window or as a loopback server for a browser, and ends
 * the process when that loop stops. App collects the context, command handler and hooks in State,
 * so these are set before run(), which does not return. Both modes run the setup hook inside their
 * loop, deliver Ready once it succeeds, and deliver Exit after the loop. A failed start or setup
 * exits with code 101 instead.
 */
#include <gtk/gtk.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <glib-unix.h>
#include <malloc.h>
#include "base/log.h"

#include "shell/bridge_server.h"
#include "shell/secrets.h"
#include "shell/window.h"

namespace gw::shell {

struct App::State {
  Context context;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  SetupHook setup;
  RunEventCallback run_event;
  bool exit_delivered = false;

  // The flag is set before the callback runs, so an event raised from inside an Exit callback is
  // dropped too.
  void deliver(RunEvent e) {
    if (exit_delivered) return;
    if (e == RunEvent::Exit) exit_delivered = true;
    if (run_event) run_event(e);
  }

  [[noreturn]] void end(int code) {
    // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output
    // goes out here.
    std::fflush(nullptr);
    // Workers (the command thread, the application's own) end with the process, unjoined.
    std::_Exit(code);
  }

  [[noreturn]] void fail_setup(const std::string& text) {
    std::fprintf(stderr, "error while running setup hook: %s\n", text.c_str());
    end(101);
  }

  [[noreturn]] void run_window();
  [[noreturn]] void run_bridge(const LaunchOptions& options);
};

// A variable set to the empty string counts as unset.
bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

Result<LaunchOptions> parse_command_line(std::span<const std::string_view> args, bool display) {
  LaunchOptions o;
  std::optional<Mode> mode;
  bool port_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = args[i];
    if (a == "--serve") {
      mode = Mode::Serve;
    } else if (a == "--window") {
      mode = Mode::Window;
    } else if (a == "--port") {
      if (i + 1 == args.size()) return err("--port needs a number");
      const auto v = args[++i];
      unsigned value = 0;
      // from_chars takes no sign for an unsigned and stops at the first other character: "80x"
      // leaves end short of the text's end, while "65536" parses and fails the range. 0 is
      // allowed; the system then picks the port.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (ec != std::errc() || end != v.data() + v.size() || value > 65535)
        return err("--port needs a number from 0 to 65535, not " + std::string(v));
      o.port = static_cast<std::uint16_t>(value);
      port_given = true;
    } else {
      return err("unknown argument " + std::string(a) + " (use --window, or --serve [--port N])");
    }
  }
  // Settled before the port check, so a lone --port passes without a display and fails with one.
  // Of --serve and --window the last given wins.
  o.mode = mode.value_or(display ? Mode::Window : Mode::Serve);
  if (port_given && o.mode != Mode::Serve) return err("--port goes with --serve");
  return o;
}

void return_large_blocks_when_freed() {
  // Answers of tens of megabytes are made and dropped on many threads. By default the allocator raises its
  // threshold for mapping large blocks to the largest block freed, after which such blocks come from the
  // threads' heaps and stay with the process once freed (gigabytes after a few pages stopped reading).
  // A fixed threshold gives every large block back when it goes.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

App::App(Context context) : state_(std::make_unique<State>()) {
  state_->context = std::move(context);
  const auto& identity = state_->context.identity;
  state_->hub->set_vault(make_user_vault(identity.identifier, identity.package_name));
  return_large_blocks_when_freed();
}
App::~App() = default;

void App::on_command(CommandHandler handler) { state_->hub->set_handler(std::move(handler)); }
void App::on_setup(SetupHook hook) { state_->setup = std::move(hook); }
void App::on_run_event(RunEventCallback callback) { state_->run_event = std::move(callback); }
PageEvents App::handle() const { return state_->hub->handle(); }

void App::run(const LaunchOptions& options) {
#ifdef GW_TEST_HOOKS
  if (const char* fail = std::getenv("GW_TEST_FAIL_SETUP"); fail && *fail)
    state_->setup = [] { return Status(err("setup failed on request of the test environment")); };
#endif
  // run_bridge() never returns, so the window is reached only in the other mode.
  if (options.mode == Mode::Serve) state_->run_bridge(options);
  state_->run_window();
}

namespace {

// GLib calls this from the main loop, not inside the signal handler, so it may touch widgets.
// Continuing keeps the source for a further signal.
gboolean on_stop_signal(gpointer) {
  destroy_window();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void App::State::run_window() {
  if (!init_gtk()) end(101);
  std::optional<std::string> setup_error;
  WindowCallbacks callbacks;
  // setup_error is captured by reference, which holds because this frame lives until the process
  // ends.
  callbacks.on_ready = [this, &setup_error] {
    if (setup) {
      if (auto st = setup(); !st.ok()) {
        // Carried out of the loop; the process ends on the main thread.
        setup_error = st.error_text();
        gtk_main_quit();
        return;
      }
    }
    deliver(RunEvent::Ready);
  };
  callbacks.on_exit_request = [this] { deliver(RunEvent::ExitRequested); };
  open_window(context, hub, platform::make_system_opener(), std::move(callbacks));
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  gtk_main();
  // Stands before the Exit delivery: after a failed setup the application gets neither Ready nor
  // Exit.
  if (setup_error) fail_setup(*setup_error);
  deliver(RunEvent::Exit);
  end(0);
}

void App::State::run_bridge(const LaunchOptions& options) {
  namespace net = boost::asio;
  net::io_context io(1);
  BridgeServer server(io, hub, context, BridgeSettings{.address = options.bind_address, .port = options.port});
  auto port = server.start();
  if (!port.ok()) {
    std::fprintf(stderr, "cannot start the loopback bridge: %s\n", port.error_text().c_str());
    end(101);
  }
  std::printf("serving %s\n", server.page_url().c_str());
  // Into a pipe stdout is fully buffered, so a reader waiting for the address would otherwise get
  // nothing while the loop runs.
  std::fflush(stdout);
  if (!display_available())
    std::fprintf(stderr, "No display for a window: open the address above in a browser on this computer.\n");

  // From here these signals no longer kill the process; one that arrives during setup is handled
  // after the hook returns.
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    deliver(RunEvent::ExitRequested);
    server.stop();
    io.stop();
  });
  net::post(io, [this] {
    if (setup) {
      if (auto st = setup(); !st.ok()) fail_setup(st.error_text());
    }
    deliver(RunEvent::Ready);
  });
  // The pending accept keeps this running until the signal handler calls io.stop(); handlers still
  // queued then are not run.
  io.run();
  deliver(RunEvent::Exit);
  end(0);
}

}  // namespace gw::shell

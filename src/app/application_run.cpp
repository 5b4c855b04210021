#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/application.h"
#include "base/thread.h"
#include "shell/embedded_assets.h"

namespace gw::app {
namespace {

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

#ifdef GW_TEST_HOOKS
// A computer whose clock is set differently: native and wall time moved by a fixed amount, the monotonic
// clock shared with the machine.
class ShiftedClock final : public clock::Clock {
 public:
  explicit ShiftedClock(double shift_ms) : shift_ms_(shift_ms) {}
  clock::Instant now() const override { return clock::now(); }
  double native_now_ms() const override { return clock::native_now_ms() + shift_ms_; }

 private:
  double shift_ms_;
};
#endif

}  // namespace

void Application::run(std::span<const std::string_view> args, ApplicationSettings settings) {
  // A write that finds its peer gone (libjack's to a JACK server that was killed, a closed pipe) must fail
  // with EPIPE where it happened, not end the show. Set before any thread exists.
  std::signal(SIGPIPE, SIG_IGN);
  auto launch = shell::parse_command_line(args, shell::display_available());
  if (!launch.ok()) {
    std::fprintf(stderr, "gigwarden: %s\n", launch.error_text().c_str());
    std::fflush(nullptr);
    std::_Exit(2);
  }
#ifdef GW_TEST_HOOKS
  // Tests run their stand-in companion on a port of their own.
  if (const char* port = std::getenv("GW_TEST_COMPANION_PORT"); port && *port) {
    settings.companion.port = static_cast<std::uint16_t>(std::stoul(port));
  }
  // Tests give each program of a LAN a clock of its own.
  if (const char* shift = std::getenv("GW_TEST_CLOCK_SHIFT_MS"); shift && *shift) {
    settings.clock = std::make_shared<ShiftedClock>(std::stod(shift));
  }
  // And may have one of them start late, as a loaded machine's preparation does.
  if (const char* late = std::getenv("GW_TEST_START_LATE_MS"); late && *late) {
    settings.group_timings.late_start = std::chrono::milliseconds(std::stol(late));
  }
#endif
  if (auto configured = log::configure(settings.log); !configured.ok())
    fail_startup("logging could not be set up: " + configured.error_text());
  // Dialogs and link opening are services of the shell's window, enabled with it.

  const std::size_t stack = settings.context_stack_size;
  auto created = create(std::move(settings));
  if (!created.ok()) fail_startup(created.error_text());
  std::shared_ptr<Application> app = std::move(created).value();

  auto thread = spawn_thread({.name = "generate-context", .stack_size = stack},
                             [] { return shell::generate_context(shell::embedded_assets()); });
  if (!thread.ok()) fail_startup("unable to create thread with 8MiB stack");
  auto context = thread->join();
  if (!context.ok() || !context->ok())
    fail_startup("the generated shell context failed during its creation: " +
                 (context.ok() ? context->error_text() : context.error_text()));

  shell::App shell_app(std::move(*context).value());
  app->attach_shell(shell_app.handle());
  shell_app.on_command(
      [app](std::shared_ptr<shell::Invocation> invocation) { return app->handle_invoke(std::move(invocation)); });
  shell_app.on_setup([app] { return app->setup(); });
  shell_app.on_run_event([app](shell::RunEvent event) { app->on_run_event(event); });
  shell_app.run(*launch);
}

}  // namespace gw::app

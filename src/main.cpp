// Process entry. Start-up proper (the states, the command table) lives with the application; until it
// lands, every command is declined and so answered "Command {name} not found".

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "shell/embedded_assets.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto launch = gw::shell::parse_command_line(args, gw::shell::display_available());
  if (!launch.ok()) {
    std::fprintf(stderr, "gigwarden: %s\n", launch.error_text().c_str());
    return 2;
  }
  if (auto configured = gw::log::configure({}); !configured.ok()) {
    std::fprintf(stderr, "logging could not be set up: %s\n", configured.error_text().c_str());
    return 101;
  }

  // The context is built on a thread with an 8 MiB stack, never on the main thread.
  auto thread = gw::spawn_thread({.name = "generate-context", .stack_size = 8u << 20},
                                 [] { return gw::shell::generate_context(gw::shell::embedded_assets()); });
  if (!thread.ok()) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  auto joined = thread->join();
  if (!joined.ok() || !joined->ok()) {
    std::fprintf(stderr, "the generated shell context failed during its creation: %s\n",
                 (joined.ok() ? joined->error_text() : joined.error_text()).c_str());
    return 101;
  }

  gw::shell::App app(std::move(*joined).value());
  app.on_command([](const std::shared_ptr<gw::shell::Invocation>&) { return false; });
  app.run(*launch);
}

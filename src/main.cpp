// Process entry. Start-up proper (logging, states, the command table) lives with the application;
// until it lands, every command is declined and so answered "Command {name} not found".

#include <pthread.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/embedded_assets.h"
#include "shell/shell.h"

namespace {

// The context is built on a thread with an 8 MiB stack, never on the main thread.
std::optional<gw::Result<gw::shell::Context>> build_context() {
  struct Job {
    std::optional<gw::Result<gw::shell::Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    pthread_setname_np(pthread_self(), "gw-context");
    static_cast<Job*>(p)->result.emplace(gw::shell::generate_context(gw::shell::embedded_assets()));
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto launch = gw::shell::parse_command_line(args, gw::shell::display_available());
  if (!launch.ok()) {
    std::fprintf(stderr, "gigwarden: %s\n", launch.error_text().c_str());
    return 2;
  }

  auto context = build_context();
  if (!context) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  if (!context->ok()) {
    std::fprintf(stderr, "the generated shell context failed during its creation: %s\n",
                 context->error_text().c_str());
    return 101;
  }

  gw::shell::App app(std::move(*context).value());
  app.on_command([](const std::shared_ptr<gw::shell::Invocation>&) { return false; });
  app.run(*launch);
}

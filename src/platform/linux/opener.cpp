/*
 * Opens an address by starting the configured handler program with the address as its only
 * argument, and offers a fake that records addresses instead. The real opener spawns the child,
 * hands it to a detached thread that reaps it, and waits at most the settle time for the exit
 * status. A quick failure is thus reported, while a handler still running counts as success.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/spawn.h"

extern char** environ;

namespace gw::platform {
namespace {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(SystemOpenerSettings s) : settings_(std::move(s)) {}

  Status open(const std::string& target) override {
    std::string program = settings_.program;
    std::string arg = target;
    // The argument array wants writable characters and points into the two local strings, which
    // must stay alive and unchanged until the spawn returns.
    char* argv[] = {program.data(), arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The handler must not write into our standard output, which tools read line by line.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const ChildSignalDefaults signals;
    // The error comes back as the return value, not in errno; a program missing from PATH gives 2,
    // "No such file or directory (os error 2)".
    int rc = posix_spawnp(&pid, program.c_str(), &actions, signals.get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err(os_error_text(rc));

    // A separate reaper owns the child so that a handler that never exits leaves no zombie behind.
    auto status = std::make_shared<std::promise<int>>();
    // The promise is shared with the reaper because open may return, dropping its own reference,
    // long before the child exits.
    auto done = status->get_future();
    std::thread([pid, status] {
      int wstatus = 0;
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
      status->set_value(wstatus);
    }).detach();

    if (done.wait_for(settings_.settle_time) != std::future_status::ready) return ok_status();
    int wstatus = done.get();
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return ok_status();
    if (WIFEXITED(wstatus))
      return err(fmt::format("{} failed with exit status {}", settings_.program, WEXITSTATUS(wstatus)));
    return err(fmt::format("{} was ended by signal {}", settings_.program, WTERMSIG(wstatus)));
  }

 private:
  SystemOpenerSettings settings_;
};

}  // namespace

std::unique_ptr<Opener> make_system_opener(SystemOpenerSettings settings) {
  return std::make_unique<SystemOpener>(std::move(settings));
}

// A failure text applies to every later call until fail_with replaces it, an empty text restoring
// success. Refused targets are not recorded.
Status FakeOpener::open(const std::string& target) {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return err(failure_);
  opened_.push_back(target);
  return ok_status();
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void FakeOpener::fail_with(std::string text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

}  // namespace gw::platform

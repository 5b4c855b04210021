/*
 * Checks the attributes with a real shell, started once without them and once with them while this
 * process ignores SIGPIPE, and tells the two runs apart by their wait status.
 */
#include "base/spawn.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

extern char** environ;

namespace gw {
namespace {

// The child's shell sends itself SIGPIPE: ignored it exits 0, at its default it is ended by it.
int run_child_signalling_itself(const posix_spawnattr_t* attr) {
  char sh[] = "/bin/sh";
  char flag[] = "-c";
  char script[] = "kill -s PIPE $$; exit 0";
  char* argv[] = {sh, flag, script, nullptr};
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, sh, nullptr, attr, argv, environ); rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return -1;
  }
  int status = 0;
  // A signal handled here can interrupt the wait; it is then tried again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

TEST(ChildSignalDefaults, AChildGetsTheBrokenPipeSignalBackThatThisProcessIgnores) {
  struct sigaction previous{};
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);

  const int inherited = run_child_signalling_itself(nullptr);
  const ChildSignalDefaults defaults;
  const int restored = run_child_signalling_itself(defaults.get());
  // Put back before the checks, since a failed ASSERT leaves the function at once.
  sigaction(SIGPIPE, &previous, nullptr);

  EXPECT_TRUE(WIFEXITED(inherited) && WEXITSTATUS(inherited) == 0) << "without the attributes the child ignores it too";
  ASSERT_TRUE(WIFSIGNALED(restored));
  EXPECT_EQ(WTERMSIG(restored), SIGPIPE);
}

}  // namespace
}  // namespace gw

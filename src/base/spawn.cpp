/*
 * Holds posix_spawn attributes that reset SIGPIPE alone in the child.
 */
#include "base/spawn.h"

#include <csignal>

namespace gw {

ChildSignalDefaults::ChildSignalDefaults() {
  posix_spawnattr_init(&attr_);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  // Without this flag posix_spawn disregards the set stored above.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
}

ChildSignalDefaults::~ChildSignalDefaults() { posix_spawnattr_destroy(&attr_); }

}  // namespace gw

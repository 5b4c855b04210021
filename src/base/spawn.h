#pragma once
// Attributes for starting another program with posix_spawn: the signals this process ignores go back to
// their default in the child, since an ignored signal stays ignored across exec and would change how the
// child's own pipelines end.

#include <spawn.h>

namespace gw {

class ChildSignalDefaults {
 public:
  ChildSignalDefaults();
  ~ChildSignalDefaults();
  ChildSignalDefaults(const ChildSignalDefaults&) = delete;
  ChildSignalDefaults& operator=(const ChildSignalDefaults&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace gw

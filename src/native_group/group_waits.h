#pragma once
// The plain-thread waits of the group (the worker's cycle, the preparation's poll), in one seam so that
// tests drive them with a manual clock.

#include <chrono>
#include <thread>

namespace gw::native_group {

class GroupWaits {
 public:
  virtual ~GroupWaits() = default;
  // Blocks the calling plain thread for `d` of the group's clock.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The process's clock.
class ThreadWaits final : public GroupWaits {
 public:
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace gw::native_group

#pragma once
// Group waits on a manual clock: a sleeper returns once the test has advanced the clock past its wake-up
// time. Tests learn that a worker cycle ended by the number of sleeps begun.
//
//   auto clock = std::make_shared<clock::ManualClock>(1'000'000.0);
//   auto waits = std::make_shared<ManualWaits>(clock);
//   ASSERT_TRUE(waits->wait_for_sleeps(1));  // the worker's first cycle is done
//   waits->advance(100ms);                    // ... and the second one begins

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "native_group/group_waits.h"

namespace gw::native_group::testing {

class ManualWaits final : public GroupWaits {
 public:
  explicit ManualWaits(std::shared_ptr<clock::ManualClock> clock) : clock_(std::move(clock)) {}

  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock l(mu_);
    const clock::Instant wake = clock_->now() + d;
    ++sleeps_;
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ || clock_->now() >= wake; });
    --sleeping_;
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard l(mu_);
    clock_->advance(by);
    cv_.notify_all();
  }

  // Sleeps begun so far.
  std::uint64_t sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }
  // Waits until `n` sleeps have begun; false when `limit` of real time passed first.
  bool wait_for_sleeps(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return sleeps_ >= n; });
  }
  // Lets every sleeper go now and later (end of a test).
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<clock::ManualClock> clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t sleeps_ = 0;
  int sleeping_ = 0;
  bool released_ = false;
};

}  // namespace gw::native_group::testing

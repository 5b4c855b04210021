#pragma once
// The group start state: the start being negotiated, the last confirmed start, the starts the front end
// cancelled, and the numbers of the stop commands that withdraw aborted starts.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/runtime.h"
#include "native_group/records/group_records.h"
#include "native_group/start_log/stop_command_counter.h"

namespace gw::native_start {

// One joint start being negotiated or confirmed; shared by the start command, the state and the tasks
// that wait on it, and ended only through its token.
struct GroupStartAttempt {
  struct ConfirmHooks {
    std::vector<std::function<void()>> callbacks;  // work deferred until the start is confirmed
    bool fired = false;
  };

  std::string command_id;
  std::string socket_id;
  std::string room_code;
  json::Value lan_participants;     // snapshot at registration
  json::Value socket_participants;  // snapshot at registration
  rt::CancellationToken cancel;
  // A newer start took over: the engines are prepared anew by it, so its future is not failed.
  std::atomic<bool> superseded{false};
  std::uint64_t lan_operation = 0;
  PoisonMutex<ConfirmHooks> confirm_hooks;
  // The entry the start itself asks every member to be ready for. A member whose readiness report was
  // still on its way when the snapshots were taken may arrive at it later without changing the group.
  std::optional<native_group::QueueReadyFor> ready_target;
};

// An asynchronous lock with one holder at a time, handed on in the order the waiters came. The holder
// keeps a Guard; a guard that is dropped anywhere (also inside a waiter's abandoned reply) hands it on.
class StartLock : public std::enable_shared_from_this<StartLock> {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<StartLock> lock) : lock_(std::move(lock)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto lock = std::move(lock_)) lock->hand_on();
    }

   private:
    std::shared_ptr<StartLock> lock_;
  };

  rt::Task<Guard> acquire();

 private:
  void hand_on();

  std::mutex mu_;
  bool held_ = false;
  std::deque<rt::OneshotSender<Guard>> waiters_;
};

// Lock order: `confirmed` and `cancelled_commands` may be taken while `pending` is held, never the other
// way round.
class NativeStartState {
 public:
  NativeStartState() = default;
  NativeStartState(const NativeStartState&) = delete;
  NativeStartState& operator=(const NativeStartState&) = delete;

  PoisonMutex<std::shared_ptr<GroupStartAttempt>> pending;
  PoisonMutex<std::shared_ptr<GroupStartAttempt>> confirmed;
  PoisonMutex<std::deque<std::string>> cancelled_commands;                // at most 128
  std::shared_ptr<StartLock> start_lock = std::make_shared<StartLock>();  // one group start at a time
  native_group::StopCommandCounter stop_commands;                         // numbers "native-cancel-" ids
};

}  // namespace gw::native_start

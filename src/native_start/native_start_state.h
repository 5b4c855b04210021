#pragma once
// The group start state: the start being negotiated, the last confirmed start, the starts the front end
// cancelled, and the numbers of the stop commands that withdraw aborted starts.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "native_start/records/stop_command_counter.h"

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
  std::uint64_t lan_operation = 0;
  PoisonMutex<ConfirmHooks> confirm_hooks;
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
  PoisonMutex<std::deque<std::string>> cancelled_commands;  // at most 128
  StopCommandCounter stop_commands;                         // numbers "native-cancel-" ids
};

}  // namespace gw::native_start

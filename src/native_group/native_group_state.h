#pragma once
// The bound group: which group this computer is bound to, what the engine holds prepared for it, the group
// commands and starts in flight, the queue failures, the registered transports and the bookkeeping that
// keeps stale work from acting.
//
// Lock order: `operation_lock` before the state lock. The state lock is held only for short reads, writes
// and copies, never across an engine operation, a send, a callback or a wait; the worker only tries the
// operation lock. Work that must stop when newer group work starts carries the `command_sequence` it was
// started under and checks reset_count_matches before acting: nothing is interrupted from outside.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/runtime.h"
#include "native_group/confirmation/confirmation_window.h"
#include "native_group/records/group_records.h"
#include "native_group/start_log/cancelled_start_log.h"
#include "native_group/transport_links.h"

namespace gw::native_group {

// Readiness reporters, relays and event sinks: shared callables taking one JSON value; what they do with
// it never comes back here.
using JsonCallback = std::function<void(json::Value)>;

// The engine's native operations by name ("status", "pause", "failFuture", ...): a JSON value or one text.
// Called on plain threads (blocking jobs, the worker), never from a task.
using AudioOperations = std::function<Result<json::Value>(std::string_view name, json::Value argument)>;

struct GroupBinding {
  std::optional<std::uint64_t> prepared_generation;  // the engine's set-list generation prepared for it
  std::string code;
  std::vector<json::Value> resources;  // the per-entry songs of the accepted queue
  std::optional<std::string> prepared_command_id;
  json::Value queue;  // the accepted GroupQueuePlan; its "id" names the plan
  std::shared_ptr<const std::vector<Resource>> catalog = std::make_shared<const std::vector<Resource>>();
};

// The last received group command that plays from an instant still ahead when it arrived.
struct ScheduledCommand {
  std::string code;
  std::string command_id;
  json::Value action;
};

struct RegisteredTransport {
  std::string endpoint;  // "lan": the LAN lease (operation in decimal); "ws": the socket id
  std::string code;
};

struct RecordedQueueFailure {
  QueueFailure failure;               // the first one recorded for the code
  std::set<std::string> reported_by;  // transport kinds it has come back through
};

// One received group command whose preparation was started.
struct PendingCommand {
  std::optional<json::Value> reply;     // the readiness reply, once the preparation ended
  std::vector<JsonCallback> reporters;  // waiting for the reply, at most 4
  std::uint64_t sequence = 0;           // the command sequence it was issued under
};

// Everything under the state lock.
struct GroupData {
  std::optional<GroupBinding> binding;
  std::optional<GroupBinding> previous_binding;                         // displaced by a transport registration
  std::optional<std::pair<std::string, GroupBinding>> pending_binding;  // (key, binding) awaiting promotion
  std::optional<std::string> registration_key;
  std::map<std::string, PendingCommand, std::less<>> pending_commands;  // by command id
  std::deque<std::string> pending_command_order;                        // at most 128
  std::deque<std::pair<std::string, std::string>> abandoned_starts;     // (code, start id), at most 128
  std::optional<ScheduledCommand> scheduled_command;
  std::map<std::string, RegisteredTransport, std::less<>> transports;       // by kind: "lan", "ws"
  std::map<std::string, CancelledStartLog, std::less<>> cancelled_starts;   // by code
  std::map<std::string, json::Value, std::less<>> stored_messages;          // by code: {"command_id", "action"}
  std::map<std::string, RecordedQueueFailure, std::less<>> queue_failures;  // by code
  std::map<std::string, group_confirmation::GroupConfirmationWindow, std::less<>> confirmation_windows;  // by code
  std::map<std::string, Confirmation, std::less<>> received_confirmations;  // by participant id
  std::uint64_t command_sequence = 0;
};

// The worker's cycle, the preparation's poll and its limit for a preset preparation.
struct GroupTimings {
  std::chrono::milliseconds worker_cycle{100};
  std::chrono::milliseconds preparation_poll{20};
  std::chrono::seconds preparation_limit{30};
  // Tests: a preparation that asks for its start only this long after the agreed instant, as one on a
  // loaded machine does.
  std::chrono::milliseconds late_start{0};
};

class NativeGroupState;

// The worker's per-cycle transition report and next-entry permit for a prepared binding: given the
// binding, its stored group message and the engine status of the cycle.
using TransitionExchange = std::function<void(NativeGroupState& group, const GroupBinding& binding,
                                              const json::Value& message, const json::Value& status)>;

// What the group works with, given from outside so that tests decide it.
struct GroupEnvironment {
  AudioOperations audio;
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();  // every instant and every wait
  rt::Runtime* runtime = nullptr;  // blocking jobs and tasks; null: the global runtime
  std::shared_ptr<LanGroupLink> lan;
  std::shared_ptr<LiveGroupLink> live;
  GroupTimings timings;
  TransitionExchange report_transition_and_permit;  // none: the worker skips the exchange
};

class NativeGroupState : public std::enable_shared_from_this<NativeGroupState> {
 public:
  explicit NativeGroupState(GroupEnvironment environment);
  NativeGroupState(const NativeGroupState&) = delete;
  NativeGroupState& operator=(const NativeGroupState&) = delete;

  // The state lock; a holder that failed leaves the group unusable, which ends the process.
  PoisonMutex<GroupData>::Guard lock();
  // Serialises the jobs that drive the engine for the group; waits as long as needed.
  PoisonMutex<std::monostate>::Guard lock_operations();
  // The worker's attempt: none when another job holds the lock (or a holder failed).
  std::optional<PoisonMutex<std::monostate>::Guard> try_lock_operations();
  PoisonMutex<std::monostate> operation_lock;
  std::atomic<bool> worker_running{false};

  const GroupEnvironment& env() const { return env_; }
  double native_now() const { return env_.clock->native_now_ms(); }
  // Blocks the calling plain thread (the worker, a blocking job) for `d` of the group's clock.
  void sleep_for(rt::Duration d) const;
  rt::Runtime& runtime() const { return env_.runtime ? *env_.runtime : rt::Runtime::global(); }
  Result<json::Value> audio(std::string_view name, json::Value argument = json::Value::object()) const;

  // Starts a blocking job or a task on the group's runtime; nobody waits for it.
  template <class F>
  void spawn_job(F fn) {
    runtime().spawn_blocking([guard = JobCount(jobs_), fn = std::move(fn)]() mutable { fn(); });
  }
  void spawn_task(rt::Task<void> task);
  // Group jobs started and not over yet (dropped ones count as over), so that tests can wait for quiet.
  std::size_t jobs_in_flight() const { return jobs_->load(); }

  // For tests: the data as it is now.
  GroupData snapshot();

 private:
  class JobCount {
   public:
    explicit JobCount(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) { ++*n_; }
    JobCount(JobCount&& other) noexcept : n_(std::move(other.n_)) {}
    JobCount& operator=(JobCount&&) = delete;
    ~JobCount() {
      if (n_) --*n_;
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> n_;
  };

  GroupEnvironment env_;
  PoisonMutex<GroupData> state_;
  std::shared_ptr<std::atomic<std::size_t>> jobs_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The participant id of a transport: kind, colon, endpoint.
std::string participant_id(std::string_view kind, std::string_view endpoint);

}  // namespace gw::native_group

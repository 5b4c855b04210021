/*
 * Decides when a group start must be called off and what happens to group commands that arrive
 * while it is being agreed. The roster checks compare the participants stored in an attempt with a
 * new list, and the cancel and recheck functions apply them to the confirmed and pending slots.
 * Cancelling only sets the attempt's flag; the attempt stays in its slot. Commands for the pending
 * start are parked in its confirm_hooks until fire_start_attempt releases them, and the lock on
 * those hooks decides whether a command is parked or runs at once.
 */
#include "native_start/start_attempts.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native_group/plan/group_fields.h"

namespace gw::native_start {

namespace {

// The fallback is static so that the returned reference stays valid after the call. Otherwise it
// points into v and lives no longer than v does.
const json::Value& member_or_null(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = native_group_plan::member(v, key);
  return m ? *m : null;
}

// The view points into v. An id that is missing or not a string reads as empty text and so sorts
// first.
std::string_view id_text(const json::Value& v) {
  const json::Value& id = member_or_null(v, "id");
  return id.is_string() ? std::string_view(id.get_ref<const std::string&>()) : std::string_view();
}

// The slot stays locked while match runs and the flag is set, so match must not lock the same slot
// again.
template <class Match>
void cancel_matching(PoisonMutex<std::shared_ptr<GroupStartAttempt>>& slot, Match match) {
  auto held = slot.lock();
  if (*held && match(**held)) (*held)->cancel.cancel();
}

constexpr std::size_t kMaxDeferredCommands = 2;

bool lan_attempt(const GroupStartAttempt& a, std::uint64_t operation) { return a.lan_operation == operation; }

// A null or unreadable value never matches, and without a target nothing does.
bool names_target(const json::Value& ready_for, const std::optional<native_group::QueueReadyFor>& target) {
  if (!target || ready_for.is_null()) return false;
  auto read = json::read<native_group::QueueReadyFor>(ready_for);
  return read && *read == *target;
}

}  // namespace

json::Value read_peer_fields(const json::Value& participants) {
  json::Value out = json::Value::array();
  if (!participants.is_array()) return out;
  for (const json::Value& p : participants) {
    out.push_back({{"id", member_or_null(p, "id")}, {"master", member_or_null(p, "master")}});
  }
  // Sorting makes the comparison independent of the order in which members are listed. Entries
  // without a text id all compare equal and keep their given order, so for those the order still
  // counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const json::Value& a, const json::Value& b) { return id_text(a) < id_text(b); });
  return out;
}

// Two empty lists pass, since there is nobody left to fail the readiness test. A null snapshot
// reads as an empty list too, but a current value that is no array is refused.
bool roster_ready(const json::Value& snapshot, const json::Value& current) {
  if (read_peer_fields(snapshot) != read_peer_fields(current) || !current.is_array()) return false;
  return std::all_of(current.begin(), current.end(), [](const json::Value& p) {
    return p.is_object() && (native_group_plan::true_member(p, "master") || native_group_plan::true_member(p, "ready"));
  });
}

bool roster_ready_for_same_queue(const json::Value& snapshot, const json::Value& current,
                                 const std::optional<native_group::QueueReadyFor>& target) {
  if (!roster_ready(snapshot, current)) return false;
  for (const json::Value& p : current) {
    if (native_group_plan::true_member(p, "master")) continue;
    // Checked before the snapshot, so a member that was at "p:1" and now reports the start's own
    // entry "p:3" passes, whereas a move to "p:2" goes on to the comparison below and fails.
    if (names_target(member_or_null(p, "readyFor"), target)) continue;
    if (!snapshot.is_array()) return false;
    const json::Value& id = member_or_null(p, "id");
    const bool same = std::any_of(snapshot.begin(), snapshot.end(), [&](const json::Value& s) {
      return member_or_null(s, "id") == id && member_or_null(s, "readyFor") == member_or_null(p, "readyFor");
    });
    if (!same) return false;
  }
  return true;
}

// Must test in the same order as roster_ready_for_same_queue, or the text would name a different
// cause than the one that failed. "unchanged" means that check would pass.
std::string describe_roster_change(const json::Value& snapshot, const json::Value& current,
                                   const std::optional<native_group::QueueReadyFor>& target) {
  if (!current.is_array()) return "no participant list";
  if (read_peer_fields(snapshot) != read_peer_fields(current)) {
    return "members " + read_peer_fields(snapshot).dump() + " -> " + read_peer_fields(current).dump();
  }
  for (const json::Value& p : current) {
    if (native_group_plan::true_member(p, "master")) continue;
    const json::Value& id = member_or_null(p, "id");
    const std::string who = id.dump();
    if (!p.is_object() || !native_group_plan::true_member(p, "ready")) return who + " not ready";
    const json::Value& now = member_or_null(p, "readyFor");
    if (names_target(now, target)) continue;
    // Collects every readyFor stored under this id, because ids may repeat in a list; matching one
    // of them is enough, as in the check itself.
    std::vector<json::Value> then;
    if (snapshot.is_array()) {
      for (const json::Value& s : snapshot) {
        if (member_or_null(s, "id") == id) then.push_back(member_or_null(s, "readyFor"));
      }
    }
    if (std::find(then.begin(), then.end(), now) == then.end()) {
      return who + " readyFor " + json::Value(then).dump() + " -> " + now.dump();
    }
  }
  return "unchanged";
}

// The slots are locked one after the other, never both at once.
void cancel_lan_starts(NativeStartState& start, std::uint64_t operation) {
  auto match = [operation](const GroupStartAttempt& a) { return lan_attempt(a, operation); };
  cancel_matching(start.confirmed, match);
  cancel_matching(start.pending, match);
}

void cancel_socket_starts(NativeStartState& start, std::string_view socket_id) {
  auto match = [socket_id](const GroupStartAttempt& a) { return a.socket_id == socket_id; };
  cancel_matching(start.confirmed, match);
  cancel_matching(start.pending, match);
}

// A confirmed start needs only the same members, all ready, because they may already report a
// later entry. A pending one was agreed for a particular entry and also ends when a target moves
// elsewhere.
void recheck_socket_starts(NativeStartState& start, std::string_view socket_id, const json::Value& participants) {
  cancel_matching(start.confirmed, [&](const GroupStartAttempt& a) {
    return a.socket_id == socket_id && !roster_ready(a.socket_participants, participants);
  });
  cancel_matching(start.pending, [&](const GroupStartAttempt& a) {
    return a.socket_id == socket_id &&
           !roster_ready_for_same_queue(a.socket_participants, participants, a.ready_target);
  });
}

void recheck_lan_starts(NativeStartState& start, std::uint64_t operation, const json::Value& participants) {
  cancel_matching(start.confirmed, [&](const GroupStartAttempt& a) {
    return lan_attempt(a, operation) && !roster_ready(a.lan_participants, participants);
  });
  cancel_matching(start.pending, [&](const GroupStartAttempt& a) {
    return lan_attempt(a, operation) && !roster_ready_for_same_queue(a.lan_participants, participants, a.ready_target);
  });
}

void fire_start_attempt(GroupStartAttempt& attempt) {
  std::vector<std::function<void()>> waiting;
  {
    // Setting the flag and taking the callbacks under one lock leaves no gap: a command either got
    // in before the swap and runs below, or finds the flag set and runs itself.
    auto hooks = attempt.confirm_hooks.lock();
    hooks->fired = true;
    waiting.swap(hooks->callbacks);
  }
  // Runs outside the lock, so a callback may use the hooks itself. The flag is read before each
  // one because a cancel can arrive between two callbacks.
  for (auto& run : waiting) {
    if (attempt.cancel.is_cancelled()) continue;
    run();
  }
}

void run_or_defer_group_command(NativeStartState& start, native_group::NativeGroupState& group,
                                native_group::GroupCommandHandling handling) {
  // Held weakly: a deferred command of a start that never fires must not keep the group alive.
  run_or_defer_group_command(start, std::move(handling), [weak = group.weak_from_this()](auto h) {
    if (auto g = weak.lock()) native_group::handle_group_command_closure(*g, std::move(h));
  });
}

void run_or_defer_group_command(NativeStartState& start, native_group::GroupCommandHandling handling,
                                CommandRunner run) {
  const json::Value& id_value = member_or_null(handling.message, "command_id");
  // Copied out, like cancelledStart below, because run_now moves handling away.
  const std::string command_id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  const json::Value cancelled = member_or_null(handling.action, "cancelledStart");
  // Copies the pointer and releases the slot at the end of the statement; the copy keeps the
  // attempt alive even if the slot is emptied meanwhile.
  std::shared_ptr<GroupStartAttempt> attempt = *start.pending.lock();
  auto run_now = [&] { run(std::move(handling)); };
  if (!attempt) return run_now();
  const bool ours = (handling.kind == "ws" && handling.endpoint == attempt->socket_id) ||
                    (handling.kind == "lan" && handling.endpoint == std::to_string(attempt->lan_operation));
  if (!ours) return run_now();

  const auto received = native_group_plan::parse_key_value_pair(command_id);
  const auto own = native_group_plan::parse_key_value_pair(attempt->command_id);
  // With "ui:5" pending, "ui:6" supersedes it; "ui:4" is older and "x:6" has another prefix, so
  // neither does.
  if (received && own && received->first == own->first && received->second > own->second) {
    attempt->cancel.cancel();
  } else if (cancelled.is_string() && cancelled.get_ref<const std::string&>() == attempt->command_id) {
    attempt->cancel.cancel();
  }
  // A command with another id runs even if it has just cancelled the start. Only the start's own
  // command is held back or dropped.
  if (command_id != attempt->command_id) return run_now();

  {
    auto hooks = attempt->confirm_hooks.lock();
    if (attempt->cancel.is_cancelled()) return;
    if (!hooks->fired) {
      // Dropped without notice once two are waiting.
      if (hooks->callbacks.size() >= kMaxDeferredCommands) return;
      // The shared pointer lets the lambda move the command out although its captures are const.
      // That leaves it emptied, so a callback may run only once.
      hooks->callbacks.push_back(
          [run, h = std::make_shared<native_group::GroupCommandHandling>(std::move(handling))] { run(std::move(*h)); });
      return;
    }
  }
  run_now();
}

}  // namespace gw::native_start

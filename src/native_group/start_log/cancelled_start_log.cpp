/*
 * Judges start commands by id, using a bounded memory of cancelled ids, the highest number per
 * prefix and one current start. CancelledStartLog::admit records the cancellation first, tests
 * next and only then makes the command current, so even a refused command can change later
 * verdicts. TransportCommandFilter::accept puts a list of ids already handled and the `waiting`
 * state in front of that log. Ids that do not parse as a pair have no order and are compared as
 * whole text.
 */
#include "native_group/start_log/cancelled_start_log.h"

#include <algorithm>

#include "native_group/plan/group_fields.h"

namespace gw::native_group {

namespace {

constexpr std::size_t kMaxPrefixes = 32;
constexpr std::size_t kMaxCancelled = 128;
constexpr std::size_t kMaxSeen = 256;

using native_group_plan::parse_key_value_pair;

template <class Container>
bool holds(const Container& c, std::string_view id) {
  return std::find(c.begin(), c.end(), id) != c.end();
}

// The action's cancelled start: text of 1 to 64 bytes.
std::optional<std::string> cancelled_start(const json::Value& action) {
  const json::Value* cs = native_group_plan::member(action, "cancelledStart");
  if (!cs || !cs->is_string()) return std::nullopt;
  const auto& text = cs->get_ref<const std::string&>();
  // Unusable text counts as no cancellation, so the command is still judged by its own id. With
  // the cap of 128 entries, the kept ids hold at most 128 * 64 = 8192 bytes.
  if (text.empty() || text.size() > 64) return std::nullopt;
  return text;
}

bool stops_transport(const json::Value& action) {
  if (action.is_string()) return action.get_ref<const std::string&>() == "stop";
  const json::Value* playing = native_group_plan::member(action, "playing");
  return playing && playing->is_boolean() && !playing->get<bool>();
}

}  // namespace

std::optional<std::uint64_t> CancelledStartLog::highest(std::string_view prefix) const {
  auto it = highest_.find(std::string(prefix));
  return it == highest_.end() ? std::nullopt : std::optional(it->second);
}

void CancelledStartLog::observe(std::string_view start_id) {
  auto parsed = parse_key_value_pair(start_id);
  if (!parsed) return;
  auto& [prefix, number] = *parsed;
  auto it = highest_.find(prefix);
  if (it == highest_.end()) {
    prefixes_.push_back(prefix);
    if (prefixes_.size() > kMaxPrefixes) {
      // The key is read from the front of the deque, so the map entry must go before pop_front.
      // Seeing a known prefix again does not move it back, so the first recorded goes even if
      // still in use.
      highest_.erase(prefixes_.front());
      prefixes_.pop_front();
    }
    highest_.emplace(prefix, number);
    return;
  }
  it->second = std::max(it->second, number);
}

bool CancelledStartLog::allows(std::string_view start_id) const {
  if (holds(cancelled_, start_id)) return false;
  auto parsed = parse_key_value_pair(start_id);
  if (!parsed) return true;
  auto it = highest_.find(parsed->first);
  return it == highest_.end() || parsed->second >= it->second;
}

bool CancelledStartLog::admit(std::string_view command_id, const json::Value& action) {
  if (const auto cs = cancelled_start(action)) {
    if (!holds(cancelled_, *cs)) {
      cancelled_.push_back(*cs);
      if (cancelled_.size() > kMaxCancelled) cancelled_.pop_front();
    }
    // Done before the tests, so a command numbered below its own cancellation fails: a:5
    // cancelling a:6 raises the highest to 6, and allows refuses 5.
    observe(*cs);
    const auto cs_parsed = parse_key_value_pair(*cs);
    // A cancellation must name a later start of the current start's own prefix.
    if (current_ && *current_ != *cs && *current_ != command_id) {
      const auto current_parsed = parse_key_value_pair(*current_);
      if (!cs_parsed || !current_parsed || cs_parsed->first != current_parsed->first ||
          cs_parsed->second <= current_parsed->second) {
        return false;
      }
    }
    if (cs_parsed) {
      const auto top = highest(cs_parsed->first);
      if (top && *top > cs_parsed->second) return false;  // a later start of that prefix is known
    }
  }
  if (!allows(command_id)) return false;
  // allows lets the highest number itself pass, so this tells a repeat from a return: after a:5
  // and then b:1, another a:5 equals its prefix's highest but is no longer current.
  if (const auto id = parse_key_value_pair(command_id)) {
    // The same number again only re-delivers the current start.
    if (highest(id->first) == id->second && current_ != command_id) return false;
  }
  observe(command_id);
  current_ = std::string(command_id);
  return true;
}

void TransportCommandFilter::remember(std::string_view command_id) {
  seen.emplace_back(command_id);
  if (seen.size() > kMaxSeen) seen.pop_front();
}

bool TransportCommandFilter::accept(const json::Value& message) {
  const json::Value* id_value = native_group_plan::member(message, "command_id");
  if (!id_value || !id_value->is_string()) return false;
  const std::string& id = id_value->get_ref<const std::string&>();
  if (holds(seen, id)) return false;
  static const json::Value no_action;
  const json::Value* action_member = native_group_plan::member(message, "action");
  const json::Value& action = action_member ? *action_member : no_action;
  const bool deliver = !waiting || (!native_group_plan::true_member(message, "snapshot") && stops_transport(action));
  if (deliver) {
    // A refused command is not remembered, so a later copy is judged afresh.
    if (!fence.admit(id, action)) return false;
    remember(id);
    waiting = false;
    return true;
  }
  // Remembered whatever admit answers, so a copy arriving once the link is back is dropped while
  // the id is still in `seen`.
  remember(id);
  fence.admit(id, action);  // for what it records: the command may still become the current start
  return false;
}

}  // namespace gw::native_group

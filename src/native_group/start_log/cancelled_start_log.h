#pragma once
// Whether a start command is still current. Starts are identified by ids "prefix:number"; a start is
// cancelled or superseded by a later one while messages about it are still travelling, so every receiver
// keeps a small bounded memory of cancelled ids and of the highest number seen per prefix. Nothing is
// interrupted: a stale command is simply not accepted. Plain data; the owner's lock guards it.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"

namespace gw::native_group {

class CancelledStartLog {
 public:
  // Records the action's "cancelledStart" (kept even when the command is refused), then makes
  // `command_id` the current start unless it is stale.
  bool admit(std::string_view command_id, const json::Value& action);
  // Not cancelled and not numbered below the highest start of its prefix.
  bool allows(std::string_view start_id) const;
  // Raises the highest number of the id's prefix, when the id is "prefix:number".
  void observe(std::string_view start_id);

  const std::deque<std::string>& prefixes() const { return prefixes_; }
  const std::deque<std::string>& cancelled() const { return cancelled_; }
  const std::optional<std::string>& current() const { return current_; }
  std::optional<std::uint64_t> highest(std::string_view prefix) const;

 private:
  std::deque<std::string> prefixes_;   // first recorded first, at most 32
  std::deque<std::string> cancelled_;  // oldest first, at most 128, no duplicates
  std::optional<std::string> current_;
  std::unordered_map<std::string, std::uint64_t> highest_;  // the same prefixes as prefixes_
};

// The per-connection gate in front of incoming "command" messages: drops duplicates, applies the
// connection's own log, and after a lost link lets only stopping commands through until one is admitted.
struct TransportCommandFilter {
  std::deque<std::string> seen;  // command ids handled on this connection, oldest first, at most 256
  CancelledStartLog fence;
  bool waiting = false;  // set by the owner when the link is lost

  // True when the message is to be handed to the group logic.
  bool accept(const json::Value& message);
  void remember(std::string_view command_id);
};

}  // namespace gw::native_group

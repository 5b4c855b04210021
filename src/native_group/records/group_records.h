#pragma once
// The group's queue, readiness, report and catalogue records as the front end and the group peers send
// them. Members are declared in wire order: that order is the array form and the order in which missing
// members are reported. Wire texts should be parsed with {.refuse_duplicate_keys = true}; every record also
// refuses a member of its own that a parse with mark_duplicate_keys lists (the front end's arguments).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace gw::native_group {

struct GroupQueueEntry {
  std::string entryId;
  std::string trackId;
  double durationSeconds = 0;
  double startSeconds = 0;
  double rate = 0;
  double breakAfterSec = 0;
  std::optional<double> loopStartSeconds;  // none: the entry does not loop

  bool operator==(const GroupQueueEntry&) const = default;
};

struct GroupQueuePlan {
  std::uint32_t version = 0;
  std::string id;
  std::optional<bool> autoAdvance;  // the queue advances by itself only when true
  std::vector<GroupQueueEntry> entries;

  static Result<GroupQueuePlan> from_value(const json::Value& v);
  bool auto_advances() const { return autoAdvance.value_or(false); }
  // Adds the member "queue" to `into` (an object, or null that becomes one). Floats that are not finite
  // become null; unset optionals are left out.
  void serialize(json::Value& into) const;

  bool operator==(const GroupQueuePlan&) const = default;
};

// Adds the member "entryIndex" to `into` as an exact unsigned integer.
void write_entry_index_field(json::Value& into, std::uint64_t index);

// The queue entry a member is ready for.
struct QueueReadyFor {
  std::string planId;
  std::string entryId;
  std::optional<bool> queuePrepared;

  // {"planId", "entryId"} and "queuePrepared" only when set.
  json::Value serialize_fields() const;
  bool operator==(const QueueReadyFor&) const = default;
};

// A member could not prepare an entry of the running automatic queue.
struct QueueFailure {
  std::string runId;
  std::string planId;
  std::string entryId;

  // A whole failure message or the "queue_abort" notice of a command; other keys are ignored.
  static Result<QueueFailure> from_value(const json::Value& v);
  bool operator==(const QueueFailure&) const = default;
};

// Leave for the transition to one queue entry at one instant (native ms).
struct Permit {
  std::string entryId;
  std::uint64_t entryIndex = 0;
  double executeAt = 0;

  bool operator==(const Permit&) const = default;
};

// A member is ready for the transition to one entry of the running command.
struct TransitionReady {
  std::string runId;
  std::string planId;
  std::string entryId;
  std::uint64_t entryIndex = 0;

  // The four members, "entryIndex" as an integer; the sender adds "type".
  json::Value to_value() const;
  bool operator==(const TransitionReady&) const = default;
};

// A member's confirmation that it stays ready for a start until `validUntil` (sender's native ms until
// shifted into local time).
struct Confirmation {
  std::string planId;
  std::string runId;
  double validUntil = 0;
  std::optional<Permit> transition;

  bool operator==(const Confirmation&) const = default;
};

// One record of the local group catalogue: the prepared song for the n-th occurrence of a track.
struct Resource {
  std::string trackId;
  std::uint32_t occurrence = 0;
  double startSeconds = 0;
  json::Value song;

  bool operator==(const Resource&) const = default;
};

}  // namespace gw::native_group

namespace gw::json {

template <>
struct Record<native_group::GroupQueueEntry> {
  using T = native_group::GroupQueueEntry;
  static constexpr std::string_view name = "GroupQueueEntry";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields = std::make_tuple(
      field("entryId", &T::entryId), field("trackId", &T::trackId), field("durationSeconds", &T::durationSeconds),
      field("startSeconds", &T::startSeconds), field("rate", &T::rate), field("breakAfterSec", &T::breakAfterSec),
      // A trailing optional may be left out of the array form.
      field("loopStartSeconds", &T::loopStartSeconds).or_default());
};

template <>
struct Record<native_group::GroupQueuePlan> {
  using T = native_group::GroupQueuePlan;
  static constexpr std::string_view name = "GroupQueuePlan";
  static constexpr bool refuse_duplicates = true;
  // autoAdvance is not last, so the array form must carry it (null for unset).
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("id", &T::id),
                                                 field("autoAdvance", &T::autoAdvance), field("entries", &T::entries));
};

template <>
struct Record<native_group::QueueReadyFor> {
  using T = native_group::QueueReadyFor;
  static constexpr std::string_view name = "QueueReadyFor";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields = std::make_tuple(field("planId", &T::planId), field("entryId", &T::entryId),
                                                 field("queuePrepared", &T::queuePrepared).or_default());
};

template <>
struct Record<native_group::QueueFailure> {
  using T = native_group::QueueFailure;
  static constexpr std::string_view name = "QueueFailure";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields =
      std::make_tuple(field("runId", &T::runId), field("planId", &T::planId), field("entryId", &T::entryId));
};

// Entry indices are reported as "usize", so these two read through wire twins.
template <>
struct Record<native_group::Permit> {
  static Result<native_group::Permit> read(const Value& v);
};

template <>
struct Record<native_group::TransitionReady> {
  static Result<native_group::TransitionReady> read(const Value& v);
};

template <>
struct Record<native_group::Confirmation> {
  using T = native_group::Confirmation;
  static constexpr std::string_view name = "Confirmation";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields =
      std::make_tuple(field("planId", &T::planId), field("runId", &T::runId), field("validUntil", &T::validUntil),
                      field("transition", &T::transition).or_default());
};

template <>
struct Record<native_group::Resource> {
  using T = native_group::Resource;
  static constexpr std::string_view name = "Resource";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields = std::make_tuple(field("trackId", &T::trackId), field("occurrence", &T::occurrence),
                                                 field("startSeconds", &T::startSeconds), field("song", &T::song));
};

}  // namespace gw::json

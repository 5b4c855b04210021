#pragma once
// The group's queue and catalogue records as the front end and the group peers send them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace gw::native_group {

struct GroupQueueEntry {
  std::string entryId;
  std::string trackId;
  double durationSeconds = 0;
  double startSeconds = 0;
  double rate = 0;
  double breakAfterSec = 0;
  std::optional<double> loopStartSeconds;  // none: the entry does not loop
};

struct GroupQueuePlan {
  std::string id;
  std::uint32_t version = 0;
  std::vector<GroupQueueEntry> entries;
  std::optional<bool> autoAdvance;  // the queue advances by itself only when true
};

// The queue entry a member is ready for.
struct QueueReadyFor {
  std::string planId;
  std::string entryId;
  std::optional<bool> queuePrepared;
};

// One resource of the local group catalogue.
struct Resource {
  std::string trackId;
  json::Value song;
  std::uint32_t occurrence = 0;
  double startSeconds = 0;
};

}  // namespace gw::native_group

namespace gw::json {

template <>
struct Record<native_group::GroupQueueEntry> {
  using T = native_group::GroupQueueEntry;
  static constexpr std::string_view name = "GroupQueueEntry";
  static constexpr auto fields = std::make_tuple(
      field("entryId", &T::entryId), field("trackId", &T::trackId), field("durationSeconds", &T::durationSeconds),
      field("startSeconds", &T::startSeconds), field("rate", &T::rate), field("breakAfterSec", &T::breakAfterSec),
      field("loopStartSeconds", &T::loopStartSeconds).or_default());
};

template <>
struct Record<native_group::GroupQueuePlan> {
  using T = native_group::GroupQueuePlan;
  static constexpr std::string_view name = "GroupQueuePlan";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("version", &T::version), field("entries", &T::entries),
                      field("autoAdvance", &T::autoAdvance).or_default());
};

template <>
struct Record<native_group::QueueReadyFor> {
  using T = native_group::QueueReadyFor;
  static constexpr std::string_view name = "QueueReadyFor";
  static constexpr auto fields = std::make_tuple(field("planId", &T::planId), field("entryId", &T::entryId),
                                                 field("queuePrepared", &T::queuePrepared).or_default());
};

template <>
struct Record<native_group::Resource> {
  using T = native_group::Resource;
  static constexpr std::string_view name = "Resource";
  static constexpr auto fields = std::make_tuple(field("trackId", &T::trackId), field("song", &T::song),
                                                 field("occurrence", &T::occurrence),
                                                 field("startSeconds", &T::startSeconds));
};

}  // namespace gw::json

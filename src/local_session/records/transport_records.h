#pragma once
// The transport instruction the group's master gives to the whole group: a word ("play", "stop") or a
// complete transport state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "native_group/records/group_records.h"

namespace gw::local_session {

// The one-word kind marker of a transport state object ("type": "transport").
struct TransportMarker {
  bool operator==(const TransportMarker&) const = default;
};

struct TransportState {
  TransportMarker type;
  std::string trackId;
  double position = 0;  // seconds into the track at executeAt
  bool playing = false;
  double rate = 0;       // 1 = normal speed
  double executeAt = 0;  // native milliseconds at which the state takes effect
  std::optional<native_group::GroupQueuePlan> queue;
  std::optional<std::uint64_t> entryIndex;
  std::optional<std::string> cancelledStart;
  std::optional<bool> confirmationRequired;
};

enum class TransportWord { play, stop };

struct TransportAction {
  std::variant<TransportWord, TransportState> value;

  // The word form first, then the state form; when neither reads, one text for both:
  // "data did not match any variant of untagged enum TransportAction".
  static Result<TransportAction> deserialize(const json::Value& v);
  // The word alone: "play" or "stop", also written {"play": null}.
  static Result<TransportWord> deserialize_unit(const json::Value& v);

  // The form every holder stores and sends: the word as a string, or the state's object with its six
  // members and only those of the last four that are present.
  json::Value to_value() const;
};

}  // namespace gw::local_session

namespace gw::json {

template <>
struct Reader<local_session::TransportMarker> {
  static Result<local_session::TransportMarker> read(const Value& v);
};

template <>
struct Record<local_session::TransportState> {
  using T = local_session::TransportState;
  static constexpr std::string_view name = "TransportState";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("trackId", &T::trackId), field("position", &T::position),
                      field("playing", &T::playing), field("rate", &T::rate), field("executeAt", &T::executeAt),
                      field("queue", &T::queue).or_default(), field("entryIndex", &T::entryIndex).or_default(),
                      field("cancelledStart", &T::cancelledStart).or_default(),
                      field("confirmationRequired", &T::confirmationRequired).or_default());
};

// Command arguments and stored actions read through the same rules.
template <>
struct Record<local_session::TransportAction> {
  static Result<local_session::TransportAction> read(const Value& v) {
    return local_session::TransportAction::deserialize(v);
  }
};

}  // namespace gw::json

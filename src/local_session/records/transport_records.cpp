/*
 * Reads the group's transport instruction from JSON and writes it back in one normal form. Reading
 * tries the single word before the full state, and both the words and the state's type marker go
 * through the same word reader. Writing turns either accepted spelling of a word into a plain
 * string and starts each state from a new object, so unknown members of the input are not carried
 * over.
 */
#include "local_session/records/transport_records.h"

#include <cmath>

namespace gw::local_session {
namespace {

// A word of a plain-word choice: the word as a string, or an object whose one member is the word with
// the value null.
Result<std::string_view> read_word(const json::Value& v, std::initializer_list<std::string_view> words) {
  const std::string* given = nullptr;
  if (v.is_string()) {
    given = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    given = &v.begin().key();
  } else {
    return json::invalid_type(v, "enum");
  }
  // The view returned is the matching entry of the list, not the input's own text, so it does not
  // depend on the lifetime of the JSON value.
  for (std::string_view w : words)
    if (w == *given) return w;
  return json::unknown_variant(*given, std::span(words.begin(), words.size()));
}

}  // namespace

Result<TransportWord> TransportAction::deserialize_unit(const json::Value& v) {
  GW_TRY(std::string_view word, read_word(v, {"play", "stop"}));
  return word == "play" ? TransportWord::play : TransportWord::stop;
}

Result<TransportAction> TransportAction::deserialize(const json::Value& v) {
  return json::read_untagged<TransportAction>(
      v, "TransportAction",
      [](const json::Value& x) -> Result<TransportAction> {
        GW_TRY(TransportWord w, deserialize_unit(x));
        return TransportAction{w};
      },
      [](const json::Value& x) -> Result<TransportAction> {
        GW_TRY(TransportState s, json::read<TransportState>(x));
        return TransportAction{std::move(s)};
      });
}

json::Value TransportAction::to_value() const {
  if (const auto* word = std::get_if<TransportWord>(&value)) {
    return *word == TransportWord::play ? "play" : "stop";
  }
  const auto& s = std::get<TransportState>(value);
  json::Value out = json::Value::object();
  out["type"] = "transport";
  out["trackId"] = s.trackId;
  out["position"] = std::isfinite(s.position) ? json::Value(s.position) : json::Value(nullptr);
  out["playing"] = s.playing;
  out["rate"] = std::isfinite(s.rate) ? json::Value(s.rate) : json::Value(nullptr);
  out["executeAt"] = std::isfinite(s.executeAt) ? json::Value(s.executeAt) : json::Value(nullptr);
  // These four tests ask whether the optional holds something, not what it holds: an entryIndex of
  // 0 or a confirmationRequired of false is still written.
  if (s.queue) s.queue->serialize(out);
  if (s.entryIndex) native_group::write_entry_index_field(out, *s.entryIndex);
  if (s.cancelledStart) out["cancelledStart"] = *s.cancelledStart;
  if (s.confirmationRequired) out["confirmationRequired"] = *s.confirmationRequired;
  return out;
}

}  // namespace gw::local_session

namespace gw::json {

Result<local_session::TransportMarker> Reader<local_session::TransportMarker>::read(const Value& v) {
  // The marker has a single possible value, so only success or failure of the word matters and the
  // word itself is discarded.
  GW_TRY_STATUS(local_session::read_word(v, {"transport"}));
  return local_session::TransportMarker{};
}

}  // namespace gw::json

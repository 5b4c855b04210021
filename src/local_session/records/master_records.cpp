/*
 * Builds, orders and checks the participant records of a LAN group and writes them as one JSON
 * line. A given name is trimmed and cut before it enters the master's record; later the records
 * are copied out of the map, sorted and serialized one by one. The two predicates scan a map and
 * answer true at the first participant that stands in the way, so an empty map gives false. Only
 * the message overload that takes the mutex locks; callers of the others must keep the map from
 * changing meanwhile.
 */
#include "local_session/records/master_records.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.h"
#include "native_group/plan/group_fields.h"

namespace gw::local_session {
namespace {

// Lower-cases under the root locale, so the order of names does not depend on the language
// settings of the computer.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The result refers into `v` or to the static empty text, so it must not outlive `v`.
const std::string& id_text(const json::Value& v) {
  static const std::string empty;
  const json::Value* id = native_group_plan::member(v, "id");
  return id && id->is_string() ? id->get_ref<const std::string&>() : empty;
}

// A missing report differs from every expectation, and an unset queuePrepared differs from false
// as well as from true.
bool differs(const std::optional<native_group::QueueReadyFor>& given, const native_group::QueueReadyFor& expected) {
  return !given || given->planId != expected.planId || given->entryId != expected.entryId ||
         given->queuePrepared != expected.queuePrepared;
}

}  // namespace

json::Value LanParticipant::to_value() const {
  json::Value out = {{"id", id},
                     {"name", name},
                     {"master", master},
                     {"ready", ready},
                     {"connection", connection},
                     {"startProtocol", std::uint64_t{startProtocol}},
                     {"queueFailureProtocol", std::uint64_t{queueFailureProtocol}}};
  if (readyFor) out["readyFor"] = readyFor->serialize_fields();
  return out;
}

std::string participant_name(std::string_view given) {
  // Scalar values of the text, so that trimming and cutting never split a sequence.
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // (offset, size)
  std::vector<bool> space;
  for (std::size_t i = 0; i < given.size();) {
    const utf8::Sequence s = utf8::decode_at(given, i);
    chars.emplace_back(i, s.size);
    // An invalid sequence never counts as white space, so trimming stops at it and keeps it.
    space.push_back(s.valid && utf8::is_white_space(s.code_point));
    i += s.size;
  }
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && space[first]) ++first;
  while (last > first && space[last - 1]) --last;
  // With 2 leading spaces and 40 letters, first is 2 and last drops from 42 to 34. The cut can
  // expose a space at the end, which stays.
  last = std::min(last, first + kNameMaxChars);
  // Without this return, chars[last - 1] would index before the start for an empty name.
  if (first == last) return {};
  const std::size_t from = chars[first].first;
  const std::size_t to = chars[last - 1].first + chars[last - 1].second;
  return std::string(given.substr(from, to - from));
}

LanParticipant master_participant(std::string_view name) {
  LanParticipant p;
  p.id = std::string(kMasterId);
  p.name = participant_name(name);
  p.master = true;
  p.ready = true;
  // These two values are the ones any_participant_lacks_protocols demands, so the master's own
  // entry passes it.
  p.startProtocol = 4;
  p.queueFailureProtocol = 1;
  return p;
}

bool compare_participants(const LanParticipant& a, const LanParticipant& b) {
  if (a.master != b.master) return a.master;
  return lower(a.name) < lower(b.name);  // std::string compares as unsigned bytes
}

bool compare_by_id(const json::Value& a, const json::Value& b) { return id_text(a) < id_text(b); }

bool any_participant_lacks_protocols(const ParticipantMap& participants, const json::Value& action) {
  const bool confirmed_queue = native_group_plan::transport_auto_advance(action);
  return std::any_of(participants.begin(), participants.end(), [&](const auto& entry) {
    const LanParticipant& p = entry.second;
    return p.queueFailureProtocol != 1 || (confirmed_queue && p.startProtocol != 4);
  });
}

bool any_participant_not_ready_for(const ParticipantMap& participants,
                                   const std::optional<native_group::QueueReadyFor>& expected) {
  return std::any_of(participants.begin(), participants.end(), [&](const auto& entry) {
    const LanParticipant& p = entry.second;
    if (p.master) return false;
    if (!p.ready) return true;
    // With nothing expected, a leftover readyFor also counts as not ready.
    return expected ? differs(p.readyFor, *expected) : p.readyFor.has_value();
  });
}

std::string participants_message(PoisonMutex<ParticipantMap>& participants, double now_ms) {
  ParticipantMap copy;
  {
    auto guard = participants.lock();
    // Copying lets sorting and serializing run after the lock is released.
    if (!guard.poisoned()) copy = *guard;
  }
  return participants_message(copy, now_ms);
}

std::string participants_message(const ParticipantMap& participants, double now_ms) {
  std::vector<LanParticipant> list;
  for (const auto& [id, p] : participants) list.push_back(p);
  // The map yields ids in text order, so among equal names "lan-10" precedes "lan-2".
  std::stable_sort(list.begin(), list.end(), compare_participants);
  json::Value entries = json::Value::array();
  for (const auto& p : list) entries.push_back(p.to_value());
  json::Value line = {{"participants", std::move(entries)}, {"type", "participants"}};
  // JSON has no NaN or infinity, so such a time is written as null.
  line["server_ms"] = std::isfinite(now_ms) ? json::Value(now_ms) : json::Value(nullptr);
  return json::write(line);
}

}  // namespace gw::local_session

/*
 * Runs one named audio operation with a JSON argument and answers with a JSON reply or an error.
 * Control enters at run_native_audio_operation, which finds the name in a table and hands over to
 * a handler; the handler reads its members through small readers that give nothing for an absent
 * or mistyped value, then calls the engine. Whether a gap is an error or gets a default is decided
 * in each handler, not in the readers. Nothing is kept here between calls: what lasts lives in the
 * engine and its state. Starting a set list replies with a generation, and timed play, transition
 * permits and cancelling future transitions each require one in their argument.
 */
#include "native_audio_driver/native_audio_driver.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/performance_plan.h"
#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"
#include "audio/records/plan_records.h"
#include "audio/records/setlist_song.h"
#include "audio/setlist/native_setlist.h"
#include "audio/setlist/scheduled_start.h"
#include "base/runtime.h"
#include "midi/midi_core.h"
#include "midi/midi_message.h"

namespace gw::native_audio_driver {

namespace {

using Reply = Result<json::OrderedValue>;
using Engine = std::shared_ptr<audio::AudioEngine>;

// Compared with the text of a load error, so it must match the engine's wording exactly; on a
// mismatch an overtaken load would count as an ordinary failure and the next stem set would be
// tried.
constexpr std::string_view kLoadingSuperseded = "audio loading superseded";

Reply null_reply() { return json::OrderedValue(nullptr); }

Reply done(Result<void> outcome) {
  if (!outcome) return std::move(outcome).error();
  return null_reply();
}

// The member `key` of `v`; null when `v` is no object or lacks it.
const json::Value* member(const json::Value* v, std::string_view key) {
  // Accepting null lets lookups be nested: a song without "plan" gives null for "durationSeconds"
  // too. The result points into `v`, so it is valid only while that value lives unchanged.
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// Any JSON number; anything else counts as absent.
std::optional<double> number(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A JSON integer from 0 to the u64 maximum. A value built in code may hold a non-negative integer as a
// signed one; it is still a non-negative integer.
std::optional<uint64_t> non_negative_integer(const json::Value* v) {
  if (!v) return std::nullopt;
  // Tested before the signed case, since a value above the int64 maximum would turn negative in
  // the signed read and be refused. A float such as 3.0 is refused even though it is whole.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> string(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A record member is read from a copy; an absent one reads as null, so its reader names the missing type.
template <class T>
Result<T> record(const json::Value* v) {
  return json::read<T>(v ? *v : json::Value(nullptr));
}

template <class T>
json::OrderedValue or_null(const std::optional<T>& v) {
  // An empty optional still yields a value, so the reply keeps its key and a reader sees null
  // rather than a missing member.
  return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
}

// Each stem set is another source for the same song: the first that loads wins. A load overtaken by another
// transport change ends the attempt, since any later set would be overtaken too.
Reply load(const Engine& engine, const json::Value& argument) {
  const json::Value* song = member(&argument, "song");
  const json::Value* stem_sets = member(song, "stemSets");
  // A missing list is an error, whereas an empty one is a valid song without stems, which plays as
  // click only and so needs its length from the plan.
  if (!stem_sets || !stem_sets->is_array()) return err("missing native stems");
  if (stem_sets->empty()) {
    const std::optional<double> duration = number(member(member(song, "plan"), "durationSeconds"));
    if (!duration) return err("missing duration");
    engine->click_only(*duration);
    return null_reply();
  }
  std::optional<Error> last_failure;
  for (const json::Value& set : *stem_sets) {
    // A set that cannot be decoded ends the whole load at once; only a set that decodes but fails
    // to load gives way to the next one.
    GW_TRY(std::vector<audio::AudioStemInput> stems, json::read<std::vector<audio::AudioStemInput>>(set));
    // Blocks the calling thread until this set has loaded or failed.
    auto outcome = rt::Runtime::global().block_on(engine->load_stems(std::move(stems)));
    Result<double> loaded = outcome.ok() ? std::move(outcome).value() : err(outcome.error_text());
    if (loaded) return null_reply();
    if (loaded.error_text() == kLoadingSuperseded) return std::move(loaded).error();
    // Overwritten on each failure, so when sets A and B both fail the caller gets B's error.
    last_failure = std::move(loaded).error();
  }
  // Never empty here: the list has at least one set, and each pass either returns or stores a
  // failure.
  return std::move(*last_failure);
}

Reply rate(const Engine& engine, const json::Value& argument) {
  const std::optional<double> value = number(member(&argument, "value"));
  if (!value) return err("missing rate");
  json::OrderedValue reply = json::OrderedValue::object();
  // Replies with the rate the call returns rather than the one requested, so the caller learns
  // what was set.
  reply["rate"] = audio::set_playback_rate_clamped(*engine->state, *value);
  return reply;
}

Reply seek(const Engine& engine, const json::Value& argument) {
  const std::optional<double> seconds = number(member(&argument, "seconds"));
  if (!seconds) return err("missing position");
  audio::seek(*engine->state, *seconds);
  return null_reply();
}

Reply plan(const Engine& engine, const json::Value& argument) {
  GW_TRY(audio::PerformancePlanInput input, record<audio::PerformancePlanInput>(member(&argument, "plan")));
  return done(audio::apply_performance_plan(*engine->state, std::move(input)));
}

Reply status(const Engine& engine) {
  // All fields come from this one snapshot rather than from separate reads of the state.
  const audio::AudioStatus s = audio::status_snapshot(*engine->state);
  json::OrderedValue reply = json::OrderedValue::object();
  reply["generation"] = s.setlist_generation;
  reply["planId"] = or_null(s.setlist_plan_id);
  reply["entryIndex"] = or_null(s.setlist_index);
  reply["preparedEntryIndex"] = or_null(s.setlist_prepared_index);
  // A wait of 250.0 ms gives true; a wait of 0.0 or none at all gives false.
  reply["transitionPending"] = s.transition_wait_ms.has_value() && *s.transition_wait_ms > 0.0;
  reply["trackId"] = or_null(s.track_id);
  reply["error"] = or_null(s.error);
  reply["setlistError"] = or_null(s.setlist_error);
  reply["preparing"] = s.pedalboard_preparing;
  return reply;
}

Reply play_at(const Engine& engine, const json::Value& argument) {
  const std::optional<double> deadline_ms = number(member(&argument, "deadlineMs"));
  if (!deadline_ms) return err("missing deadline");
  const std::optional<uint64_t> generation = non_negative_integer(member(&argument, "generation"));
  if (!generation) return err("missing generation");
  // Optional: when absent, the empty value itself is passed on, so no position is made up here. A
  // missing latency, by contrast, becomes 0.0.
  const std::optional<double> seconds = number(member(&argument, "seconds"));
  const double latency_ms = number(member(&argument, "outputLatencyMs")).value_or(0.0);
  return done(audio::play_at_if_available(engine->state, *deadline_ms, *generation, seconds, latency_ms));
}

// A refusal is a successful reply holding false, which keeps it apart from the errors for missing
// members.
json::OrderedValue accepted(bool result) {
  json::OrderedValue reply = json::OrderedValue::object();
  reply["accepted"] = result;
  return reply;
}

// The first song's load MIDI, as the argument holds it: the song is already loaded, so its devices are set
// before the set list takes over.
Status send_first_song_load_midi(midi::MidiCore& core, const json::Value& argument) {
  const json::Value* songs = member(&argument, "songs");
  // No songs or no load MIDI means nothing to send, which counts as success.
  if (!songs || !songs->is_array() || songs->empty()) return {};
  const json::Value* batches = member(&songs->front(), "loadMidi");
  if (!batches || !batches->is_array()) return {};
  for (const json::Value& batch : *batches) {
    const std::optional<std::string> port = string(member(&batch, "portName"));
    if (!port) return err("missing load MIDI output");
    GW_TRY(std::vector<midi::MidiOutputMessage> messages,
           record<std::vector<midi::MidiOutputMessage>>(member(&batch, "messages")));
    // Batches go out in order and the first failure stops the rest; those already sent are not
    // undone.
    GW_TRY_STATUS(midi::send_messages(core, *port, std::move(messages)));
  }
  return {};
}

Reply start_setlist(const audio::setlist::SetlistPeers& peers, const Engine& engine, const json::Value& argument) {
  GW_TRY(std::vector<audio::setlist::SetlistSongInput> songs,
         record<std::vector<audio::setlist::SetlistSongInput>>(member(&argument, "songs")));
  // Songs are decoded and checked against the limits before any MIDI goes out, so a rejected list
  // leaves the devices untouched.
  GW_TRY_STATUS(audio::setlist::check_native_setlist_limits(songs));
  // Only a JSON true counts; 1 or "true" is treated as absent. If sending then fails, the set list
  // is not started.
  if (const json::Value* apply_current = member(&argument, "applyCurrent");
      apply_current && apply_current->is_boolean() && apply_current->get<bool>()) {
    GW_TRY_STATUS(send_first_song_load_midi(*peers.midi, argument));
  }
  GW_TRY(uint64_t generation, audio::setlist::start_native_setlist(peers, *engine, std::move(songs)));
  json::OrderedValue reply = json::OrderedValue::object();
  reply["generation"] = generation;
  return reply;
}

Reply permit_next(const Engine& engine, const json::Value& argument) {
  const std::optional<uint64_t> generation = non_negative_integer(member(&argument, "generation"));
  if (!generation) return err("missing generation");
  const std::optional<std::string> plan_id = string(member(&argument, "planId"));
  if (!plan_id) return err("missing plan");
  const std::optional<uint64_t> entry_index = non_negative_integer(member(&argument, "entryIndex"));
  if (!entry_index) return err("missing entry");
  // Must precede the narrowing below: 4294967296 would wrap to 0 and name the wrong entry.
  if (*entry_index > std::numeric_limits<uint32_t>::max()) return err("invalid entry");
  const std::optional<double> valid_until = number(member(&argument, "validUntil"));
  if (!valid_until) return err("missing expiry");
  return accepted(
      engine->accept_transition_confirmation(*generation, *plan_id, static_cast<uint32_t>(*entry_index), *valid_until));
}

// Takes no entry index, unlike permit_next: the generation and plan id alone select what is
// cancelled.
Reply fail_future(const Engine& engine, const json::Value& argument) {
  const std::optional<uint64_t> generation = non_negative_integer(member(&argument, "generation"));
  if (!generation) return err("missing queue generation");
  const std::optional<std::string> plan_id = string(member(&argument, "planId"));
  if (!plan_id) return err("missing queue plan");
  return accepted(engine->cancel_group_transitions(*generation, *plan_id));
}

}  // namespace

// The argument is held by value, so the pointers the handlers take into it stay valid until they
// return.
Result<json::OrderedValue> run_native_audio_operation(const NativeAudioStates& states, std::string_view name,
                                                      json::Value argument) {
  // A new operation needs an enumerator, a table row and a case below.
  enum class Op { Load, Seek, Rate, Plan, Clock, Pause, Status, Cancel, PlayAt, Setlist, PermitNext, FailFuture };
  static constexpr std::pair<std::string_view, Op> kOperations[] = {
      {"load", Op::Load},
      {"seek", Op::Seek},
      {"rate", Op::Rate},
      {"plan", Op::Plan},
      {"clock", Op::Clock},
      {"pause", Op::Pause},
      {"status", Op::Status},
      {"cancel", Op::Cancel},
      {"playAt", Op::PlayAt},
      {"setlist", Op::Setlist},
      {"permitNext", Op::PermitNext},
      {"failFuture", Op::FailFuture},
  };
  std::optional<Op> op;
  for (const auto& [known, which] : kOperations) {
    // Names match exactly, including case, so "playat" is unknown. The rows are distinct, so
    // scanning on after a match changes nothing.
    if (known == name) op = which;
  }
  if (!op) return err(std::string(kUnknownOperation));

  const Engine& engine = states.engine;
  switch (*op) {
    case Op::Load:
      return load(engine, argument);
    case Op::Seek:
      return seek(engine, argument);
    case Op::Rate:
      return rate(engine, argument);
    case Op::Plan:
      return plan(engine, argument);
    case Op::Clock:
      return audio::engine_clock(*engine->state).to_json();
    case Op::Pause:
      audio::pause(*engine->state);
      return null_reply();
    case Op::Status:
      return status(engine);
    case Op::Cancel:
      engine->cancel_setlist();
      return null_reply();
    case Op::PlayAt:
      return play_at(engine, argument);
    case Op::Setlist:
      return start_setlist(states.setlist, engine, argument);
    case Op::PermitNext:
      return permit_next(engine, argument);
    case Op::FailFuture:
      return fail_future(engine, argument);
  }
  // Each enumerator's case returns, so this is reached only if one is added without a case.
  return err(std::string(kUnknownOperation));
}

}  // namespace gw::native_audio_driver

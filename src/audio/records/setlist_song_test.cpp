/*
 * Checks how a set-list song is read from JSON, both as an object and as an array. One table of
 * valid member texts feeds two builders, which drop, replace, add or cut members to make the
 * input. The result is flattened to one line, either a summary of the song or the reader's error,
 * so a case is just a pair of texts.
 */
#include "audio/records/setlist_song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace gw::audio::setlist {
namespace {

// The 15 members in declaration order, as JSON texts, so cases can drop or replace one.
const std::vector<std::pair<std::string, std::string>> kMembers = {
    {"entryIndex", "3"},
    {"transitionBarrierRequired", "true"},
    {"groupPlanId", R"("g")"},
    {"executeAtMs", "1000"},
    {"outputLatencyMs", "12.5"},
    {"trackId", R"("t")"},
    {"stemSets", R"([[{"id":"a","path":"p","enabled":true,"volume":1}]])"},
    {"plan", R"({"trackId":"t","blocks":[],"durationSeconds":100})"},
    {"playbackRate", "1"},
    {"offsetMs", "-5"},
    {"backingVolume", "0.5"},
    {"breakAfterSec", "2"},
    {"midi", R"([{"atSec":1,"portName":"p","messages":[]}])"},
    {"loadMidi", "[]"},
    {"presets", R"([{"atSec":0,"prepareAtSec":0,"route":{"kind":"none"},"mute":[]}])"},
};

// An object of every member, changed by `changes`: a value replaces the member's, an empty value drops
// it, and keys that are no members are added.
std::string object(const std::map<std::string, std::string>& changes = {}) {
  // Known members go out first in declaration order, then the added keys in the map's order.
  std::string out = "{";
  auto add = [&](const std::string& k, const std::string& v) {
    // A size above 1 means something already follows the brace, so a dropped first member leaves
    // no stray comma behind.
    if (!v.empty()) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + v;
  };
  for (const auto& [k, v] : kMembers) add(k, changes.contains(k) ? changes.at(k) : v);
  for (const auto& [k, v] : changes) {
    if (std::none_of(kMembers.begin(), kMembers.end(), [&](const auto& m) { return m.first == k; })) add(k, v);
  }
  return out + "}";
}

// An array of the first `count` members.
std::string array(std::size_t count) {
  std::string out = "[";
  // The loop also stops at the end of the table, so a count above 15 does not read past it.
  for (std::size_t i = 0; i < count && i < kMembers.size(); ++i) out += (i ? "," : "") + kMembers[i].second;
  // Counts past the table are filled with zeros: 16 gives the 15 valid members and one extra
  // element.
  for (std::size_t i = kMembers.size(); i < count; ++i) out += ",0";
  return out + "]";
}

// Lists are shown by their length, so a case sees that they were read but not what they hold.
std::string show(const SetlistSongInput& s) {
  auto opt = [](const auto& o) {
    // The choice must be made at compile time, since a string cannot be passed to the number
    // formatter.
    if constexpr (std::is_same_v<std::decay_t<decltype(o)>, std::optional<std::string>>)
      return o ? *o : "none";
    else
      return o ? json::format_float(*o) : std::string("none");
  };
  // A plan without a track id shows as "-", which keeps it apart from an absent optional of the
  // song, shown as "none".
  return std::to_string(s.entryIndex) + " " + (s.transitionBarrierRequired ? "barrier" : "free") + " " +
         opt(s.groupPlanId) + " " + opt(s.executeAtMs) + " " + opt(s.outputLatencyMs) + " " + s.trackId + " sets " +
         std::to_string(s.stemSets.size()) + " plan " + s.plan.trackId.value_or("-") + " " +
         json::format_float(s.playbackRate) + " " + json::format_float(s.offsetMs) + " " +
         json::format_float(s.backingVolume) + " " + json::format_float(s.breakAfterSec) + " midi " +
         std::to_string(s.midi.size()) + " load " + std::to_string(s.loadMidi.size()) + " presets " +
         std::to_string(s.presets.size());
}

// Text that is not JSON gets the "parse: " prefix and a song that was read starts with "= ", so
// neither can be taken for a reader error in the table.
std::string outcome(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error_text();
  auto r = SetlistSongInput::deserialize(*v);
  return r ? "= " + show(*r) : r.error_text();
}

// In the array cases the reported length is the index of the first missing member that has no
// default: with 6 elements, indexes 0 to 5 are filled and stemSets at index 6 is missing, hence
// "invalid length 6".
TEST(SetlistSongInput, Read) {
  const std::string full = "= 3 barrier g 1000.0 12.5 t sets 1 plan t 1.0 -5.0 0.5 2.0 midi 1 load 0 presets 1";
  // Differs from the full text in the four members that may be left out: the barrier becomes false
  // and the three optionals stay empty.
  const std::string defaults = "= 3 free none none none t sets 1 plan t 1.0 -5.0 0.5 2.0 midi 1 load 0 presets 1";
  struct Case {
    std::string text;
    std::string expect;
  };
  const Case cases[] = {
      {object(), full},
      {object({{"title", R"({"any":[null]})"}}), full},
      {object({{"transitionBarrierRequired", ""}, {"groupPlanId", ""}, {"executeAtMs", ""}, {"outputLatencyMs", ""}}),
       defaults},
      {object({{"groupPlanId", "null"}}),
       "= 3 barrier none 1000.0 12.5 t sets 1 plan t 1.0 -5.0 0.5 2.0 midi 1 load 0 presets 1"},
      {object({{"executeAtMs", "null"}}),
       "= 3 barrier g none 12.5 t sets 1 plan t 1.0 -5.0 0.5 2.0 midi 1 load 0 presets 1"},
      {object({{"entryIndex", "4294967295"}}),
       "= 4294967295 barrier g 1000.0 12.5 t sets 1 plan t 1.0 -5.0 0.5 2.0 midi 1 load 0 presets 1"},
      {array(15), full},
      {object({{"entryIndex", "2.0"}}), "invalid type: floating point `2.0`, expected u32"},
      {object({{"entryIndex", "-1"}}), "invalid value: integer `-1`, expected u32"},
      {object({{"entryIndex", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {object({{"transitionBarrierRequired", "null"}}), "invalid type: null, expected a boolean"},
      {object({{"groupPlanId", "1"}}), "invalid type: integer `1`, expected a string"},
      {object({{"playbackRate", R"("1")"}}), R"(invalid type: string "1", expected f64)"},
      {object({{"stemSets", "[1]"}}), "invalid type: integer `1`, expected a sequence"},
      {object({{"plan", "{}"}}), "missing field `blocks`"},
      {object({{"presets", R"([{"atSec":0}])"}}), "missing field `prepareAtSec`"},
      {object({{"loadMidi", ""}}), "missing field `loadMidi`"},
      // Several absent: the first in declaration order.
      {object({{"presets", ""}, {"trackId", ""}, {"entryIndex", ""}}), "missing field `entryIndex`"},
      // Several bad: the smallest key.
      {object({{"trackId", "0"}, {"backingVolume", "null"}, {"playbackRate", "[]"}}),
       "invalid type: null, expected f64"},
      // Array form: members 1 to 4 default, then the next missing member reports its number.
      {array(1), "invalid length 5, expected struct SetlistSongInput with 15 elements"},
      {array(6), "invalid length 6, expected struct SetlistSongInput with 15 elements"},
      {array(14), "invalid length 14, expected struct SetlistSongInput with 15 elements"},
      {array(16), "invalid length 16, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct SetlistSongInput with 15 elements"},
      {R"("song")", R"(invalid type: string "song", expected struct SetlistSongInput)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expect) << c.text;
}

}  // namespace
}  // namespace gw::audio::setlist

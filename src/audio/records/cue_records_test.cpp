/*
 * Runs JSON texts through the cue records' deserialize functions and compares one line per text:
 * the value read, or the reader's exact error. The show overloads flatten a record to a string,
 * the larger ones calling those of their parts, and check_cues drives the tables. Object and array
 * forms are both covered, so a change to a field's order, default or type shows up here, as does a
 * change in error wording.
 */
#include "audio/records/cue_records.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::audio {
namespace {

std::string num(double d) { return json::format_float(d); }
// std::to_string widens the byte to int, so 3 prints as a digit and not as a character. A present
// 0 stays distinct from "none".
std::string byte(const std::optional<std::uint8_t>& b) { return b ? std::to_string(*b) : "none"; }

std::string show(const ScheduledMidiBatch& b) {
  return "batch " + b.portName + " " + std::to_string(b.messages.size());
}
std::string show(const ScheduledMidiCue& c) {
  return "cue " + num(c.atSec) + (c.onPlay ? " onPlay " : " timed ") + c.portName + " " +
         std::to_string(c.messages.size());
}
// A slot's fourth array element is not printed, so [1,"t",2,[]] shows as 1:t:2; and the case
// proves only that the element is accepted.
std::string show(const ScheduledPedalboardBank& b) {
  std::string out = "bank " + b.id + " " + byte(b.initialSlot) + " [";
  for (const auto& s : b.slots)
    out += std::to_string(s.slot) + ":" + s.targetId + ":" + std::to_string(s.program) + ";";
  return out + "]";
}
std::string show(const ScheduledPresetRoute& r) {
  if (std::holds_alternative<ScheduledPresetRoute::None>(r.kind)) return "none";
  if (const auto* m = std::get_if<ScheduledPresetRoute::Midi>(&r.kind)) {
    return "midi " + m->portName + " " + std::to_string(m->messages.size()) + "/" +
           std::to_string(m->restoreMessages.size());
  }
  // Only the third alternative is left here; std::get would throw for another.
  const auto& x = std::get<ScheduledPresetRoute::Mixloft>(r.kind);
  return "mixloft " + x.targetId + " " + byte(x.program) + " " + std::to_string(x.ccs.size());
}
// No expected text ends in " warmed", so a reader that filled warmed_bank from JSON would fail
// these cases.
std::string show(const ScheduledPresetBlock& b) {
  return std::string("block ") + (b.oneShot ? "oneShot " : "") + (b.bank ? show(*b.bank) : "nobank") + " " +
         num(b.atSec) + " " + num(b.prepareAtSec) + " " + num(b.repeatPrepareLeadSec) + " (" + show(b.route) + ") " +
         std::to_string(b.mute.size()) + (b.warmed_bank ? " warmed" : "");
}

// A good read is expected with "= " in front, which keeps a value from passing for an error text.
struct CueCase {
  const char* text;
  const char* expect;
};

template <class T>
void check_cues(std::initializer_list<CueCase> cases) {
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // A text that does not parse leaves check_cues here, before v is dereferenced, and skips the
    // remaining cases; a mismatch below lets them run.
    ASSERT_TRUE(v.ok()) << c.text;
    auto r = T::deserialize(*v);
    EXPECT_EQ(r ? "= " + show(*r) : r.error_text(), c.expect) << c.text;
  }
}

// An absent onPlay becomes false, but null is refused: the default covers absence only. In the
// array form elements are matched by position before a shortage is noticed, so [1,"p",[]] fails on
// "p" as onPlay and not on its length of 3.
TEST(ScheduledMidiCue, Read) {
  check_cues<ScheduledMidiCue>({
      {R"({"atSec":12,"portName":"p","messages":[]})", "= cue 12.0 timed p 0"},
      {R"({"atSec":0.5,"onPlay":true,"portName":"","messages":[["pc",0,1]],"x":null})", "= cue 0.5 onPlay  1"},
      {R"([1,false,"p",[]])", "= cue 1.0 timed p 0"},
      {R"({"atSec":12,"onPlay":null,"portName":"p","messages":[]})", "invalid type: null, expected a boolean"},
      {R"({"atSec":"12","portName":"p","messages":[]})", R"(invalid type: string "12", expected f64)"},
      {R"({"atSec":12,"messages":[]})", "missing field `portName`"},
      {R"({"atSec":12,"portName":"p","messages":[{"kind":"pc","channel":0}]})", "missing field `program`"},
      // Defaults cannot be skipped in the array form.
      {R"([1,"p",[]])", R"(invalid type: string "p", expected a boolean)"},
      {R"([1,false,"p"])", "invalid length 3, expected struct ScheduledMidiCue with 4 elements"},
      {R"([1,false,"p",[],0])", "invalid length 5, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct ScheduledMidiCue"},
  });
  // The first bad element refuses the whole list.
  auto list = json::parse_as<std::vector<ScheduledMidiCue>>(
      R"([{"atSec":1,"portName":"p","messages":[]},[2,true,"p",[]],{"portName":"p","messages":[]}])");
  // The first two elements are good, one as an object and one as an array. The error names the
  // missing field but not the index of its element.
  EXPECT_EQ(list.error_text(), "missing field `atSec`");
}

// Neither member has a default, and a null list is not taken as an empty one.
TEST(ScheduledMidiBatch, Read) {
  check_cues<ScheduledMidiBatch>({
      {R"({"portName":"p","messages":[["cc",0,1,2]]})", "= batch p 1"},
      {R"(["p",[]])", "= batch p 0"},
      {R"(["p"])", "invalid length 1, expected struct ScheduledMidiBatch with 2 elements"},
      {R"({"portName":"p"})", "missing field `messages`"},
      {R"({"portName":"p","messages":null})", "invalid type: null, expected a sequence"},
  });
}

// initialSlot may be absent or null in an object, but an array must hold its place with null:
// ["b",[]] is too short. A number outside 0 to 255 is an invalid value, while 2.0 is already the
// wrong type.
TEST(ScheduledPedalboardBank, Read) {
  check_cues<ScheduledPedalboardBank>({
      {R"({"id":"b","slots":[{"slot":0,"targetId":"t","program":1}]})", "= bank b none [0:t:1;]"},
      {R"({"id":"b","slots":[],"initialSlot":null})", "= bank b none []"},
      {R"({"id":"b","slots":[],"initialSlot":3})", "= bank b 3 []"},
      {R"(["b",[[1,"t",2,[]]],0])", "= bank b 0 [1:t:2;]"},
      {R"({"id":"b","slots":[],"initialSlot":2.0})", "invalid type: floating point `2.0`, expected u8"},
      {R"({"id":"b","slots":[],"initialSlot":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":"b","slots":[],"initialSlot":256})", "invalid value: integer `256`, expected u8"},
      {R"({"slots":[]})", "missing field `id`"},
      {R"(["b",[]])", "invalid length 2, expected struct ScheduledPedalboardBank with 3 elements"},
      {R"(["b",[],null,1])", "invalid length 4, expected fewer elements in array"},
      {R"({"id":"b","slots":[{"slot":0,"targetId":"t"}]})", "missing field `program`"},
  });
}

// In the array form the tag comes first and is not counted in length errors: ["midi","p",[]] has
// length 2 of 3. Position decides the member, so ["mixloft","t",[]] fails because the list stands
// where program belongs. Tags are case-sensitive, and program 128 passes since only the u8 range
// is checked here.
TEST(ScheduledPresetRoute, Read) {
  check_cues<ScheduledPresetRoute>({
      {R"({"kind":"none","portName":"p"})", "= none"},
      {R"({"kind":"midi","portName":"p","messages":[],"restoreMessages":[["pc",0,1]]})", "= midi p 0/1"},
      {R"({"kind":"mixloft","targetId":"t","ccs":[]})", "= mixloft t none 0"},
      {R"({"kind":"mixloft","targetId":"t","program":128,"ccs":[[1,2]]})", "= mixloft t 128 1"},
      {R"(["none"])", "= none"},
      {R"(["mixloft","t",null,[]])", "= mixloft t none 0"},
      {R"({"kind":"MIDI","portName":"p","messages":[],"restoreMessages":[]})",
       "unknown variant `MIDI`, expected one of `none`, `midi`, `mixloft`"},
      {R"({"portName":"p","messages":[],"restoreMessages":[]})", "missing field `kind`"},
      {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"kind":"midi","portName":"p","messages":[]})", "missing field `restoreMessages`"},
      {R"({"kind":"mixloft","targetId":"t","program":1})", "missing field `ccs`"},
      {R"({"kind":"mixloft","targetId":"t","program":0.0,"ccs":[]})",
       "invalid type: floating point `0.0`, expected u8"},
      {"[]", "missing field `kind`"},
      {R"(["midi","p",[]])", "invalid length 2, expected struct variant ScheduledPresetRoute::Midi with 3 elements"},
      {R"(["mixloft","t",[]])", "invalid type: sequence, expected u8"},
      {R"(["mixloft","t",null])",
       "invalid length 2, expected struct variant ScheduledPresetRoute::Mixloft with 3 elements"},
      {R"("midi")", R"(invalid type: string "midi", expected internally tagged enum ScheduledPresetRoute)"},
  });
}

// The two leading nulls differ: bank is optional and takes null, oneShot merely has a default and
// refuses it. A missing repeatPrepareLeadSec reads as 0.0, but the array form needs all seven
// elements.
TEST(ScheduledPresetBlock, Read) {
  check_cues<ScheduledPresetBlock>({
      {R"({"atSec":4,"prepareAtSec":2,"route":{"kind":"none"},"mute":[]})", "= block nobank 4.0 2.0 0.0 (none) 0"},
      {R"({"oneShot":true,"bank":{"id":"b","slots":[]},"atSec":0,"prepareAtSec":0,"repeatPrepareLeadSec":1.5,
           "route":{"kind":"mixloft","targetId":"t","ccs":[]},"mute":[["p",[]]],"later":{"any":1}})",
       "= block oneShot bank b none [] 0.0 0.0 1.5 (mixloft t none 0) 1"},
      {R"({"bank":null,"atSec":4,"prepareAtSec":2,"route":{"kind":"none"},"mute":[]})",
       "= block nobank 4.0 2.0 0.0 (none) 0"},
      {R"([false,null,4,2,0,["none"],[]])", "= block nobank 4.0 2.0 0.0 (none) 0"},
      {R"({"atSec":4,"prepareAtSec":2,"route":{"kind":"none"}})", "missing field `mute`"},
      {R"({"atSec":4,"prepareAtSec":2,"mute":[]})", "missing field `route`"},
      {R"({"atSec":4,"prepareAtSec":2,"route":{"kind":"none"},"mute":[],"oneShot":null})",
       "invalid type: null, expected a boolean"},
      {R"({"atSec":4,"prepareAtSec":2,"route":{"kind":"none"},"mute":[],"bank":5})",
       "invalid type: integer `5`, expected struct ScheduledPedalboardBank"},
      // "atSec" sorts before "route": its error wins.
      {R"({"atSec":"4","prepareAtSec":2,"route":{"kind":"x"},"mute":[]})", R"(invalid type: string "4", expected f64)"},
      {R"([false,null,4,2,0,["none"]])", "invalid length 6, expected struct ScheduledPresetBlock with 7 elements"},
      {R"([false,null,4,2,0,["none"],[],1])", "invalid length 8, expected fewer elements in array"},
      {R"([null,null,4,2,0,["none"],[]])", "invalid type: null, expected a boolean"},
  });
}

}  // namespace
}  // namespace gw::audio

/*
 * Feeds JSON text to the record readers and compares the outcome, value or error message, with an
 * exact expected string. The small records go through json::parse_as and are flattened to one line
 * by the show overloads, so one table in check covers successes and refusals alike. Replies take
 * the longer path: deserialize, then to_front_end, then json::write, compared with a full default
 * reply in which single members have been replaced. Error texts are compared word for word, so
 * rewording a message in the JSON layer fails these tests too.
 */
#include "ab_host/records/ab_records.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::ab_host {
namespace {

// One letter per flag lets neighbouring flags print as a group, such as TFT.
std::string b(bool v) { return v ? "T" : "F"; }
// std::to_string promotes the byte to int, so 255 prints as digits; appending the byte itself
// would add a single character.
std::string n(std::uint8_t v) { return std::to_string(v); }

// The flags print in the order ready, pluginsReady, active: TFT is a target that is ready and
// active while its plugins are not ready.
std::string show(const AbHostTarget& t) {
  return t.id + "|" + t.name + "|" + t.midiPort + "|" + b(t.ready) + b(t.pluginsReady) + b(t.active) + "|" +
         t.activeSlot;
}
// An empty string leaves nothing between its bars, so "2|F||0|0|" shows both an empty targetId and
// an empty physicalSlot.
std::string show(const AbHostBankSlot& s) {
  return n(s.slot) + "|" + b(s.ready) + "|" + s.targetId + "|" + n(s.program) + "|" + n(s.rack) + "|" + s.physicalSlot;
}
std::string show(const AbControl& c) { return n(c.cc) + "=" + n(c.value); }
// A comma follows each control, the last one included: two controls end the text in "7=1,7=2,",
// and an empty list ends it at the bar.
std::string show(const AbBankSlot& s) {
  std::string out = n(s.slot) + "|" + s.targetId + "|" + n(s.program) + "|";
  for (const auto& c : s.ccs) out += show(c) + ",";
  return out;
}

struct Case {
  const char* text;
  // Either "= " and the shown record, or the bare error text; the prefix keeps a value from
  // passing for an error.
  const char* expect;
};

template <class T>
void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = json::parse_as<T>(c.text);
    EXPECT_EQ(r ? "= " + show(*r) : r.error_text(), c.expect) << c.text;
  }
}

// Array elements fill the fields by position, so ["t","N"] sets id and name and leaves the other
// five at their defaults. Leaving a member out is not the same as sending null: a missing name
// becomes empty, a null name is refused.
TEST(AbHostTarget, Read) {
  check<AbHostTarget>({
      {R"({"id":"t1"})", "= t1|||FFF|"},
      {R"({"activeSlot":"A","active":true,"pluginsReady":true,"ready":true,"midiPort":"p","name":"N","id":"t",
           "extra":[1]})",
       "= t|N|p|TTT|A"},
      {R"(["t","N"])", "= t|N||FFF|"},
      {R"(["t","N","p",true,false,true,"A"])", "= t|N|p|TFT|A"},
      {R"({"name":"N"})", "missing field `id`"},
      {"[]", "invalid length 0, expected struct AbHostTarget with 7 elements"},
      {R"(["t","N","p",true,false,true,"A",1])", "invalid length 8, expected fewer elements in array"},
      {R"({"id":"t","name":null})", "invalid type: null, expected a string"},
      {R"({"id":"t","ready":1})", "invalid type: integer `1`, expected a boolean"},
      {"null", "invalid type: null, expected struct AbHostTarget"},
  });
}

// Only slot is required, so one array element would do, yet the length error names all 6 fields.
// The byte range is tested on both sides of its edge: 255 is read, 256 is refused.
TEST(AbHostBankSlot, Read) {
  check<AbHostBankSlot>({
      {R"({"slot":2})", "= 2|F||0|0|"},
      {R"({"slot":255,"ready":true,"targetId":"t","program":128,"rack":3,"physicalSlot":"B2"})", "= 255|T|t|128|3|B2"},
      {"[1,true]", "= 1|T||0|0|"},
      {"[]", "invalid length 0, expected struct AbHostBankSlot with 6 elements"},
      {R"([1,true,"t",1,2,"x",0])", "invalid length 7, expected fewer elements in array"},
      {R"({"ready":true})", "missing field `slot`"},
      {R"({"slot":1,"rack":"3"})", R"(invalid type: string "3", expected u8)"},
      {R"({"slot":1,"physicalSlot":4})", "invalid type: integer `4`, expected a string"},
      {R"({"slot":256})", "invalid value: integer `256`, expected u8"},
  });
}

// The first three fields are required, so an array of two fails while three leave ccs empty.
// Inside ccs, object and array controls may be mixed. A null is ignored under the unknown key x
// but refused for ccs, and 0.0 is refused for a byte although it is a whole number.
TEST(AbBankSlot, Read) {
  check<AbBankSlot>({
      {R"({"slot":0,"targetId":"t","program":1})", "= 0|t|1|"},
      {R"([0,"t",1])", "= 0|t|1|"},
      {R"({"slot":3,"targetId":"","program":255,"ccs":[{"cc":7,"value":1},[7,2]],"x":null})", "= 3||255|7=1,7=2,"},
      {R"({"slot":0,"targetId":"t"})", "missing field `program`"},
      {R"([0,"t"])", "invalid length 2, expected struct AbBankSlot with 4 elements"},
      {R"([0,"t",1,[],5])", "invalid length 5, expected fewer elements in array"},
      {R"({"slot":0,"targetId":"t","program":null})", "invalid type: null, expected u8"},
      {R"({"slot":0,"targetId":"t","program":1,"ccs":null})", "invalid type: null, expected a sequence"},
      {R"({"slot":0,"targetId":7,"program":1})", "invalid type: integer `7`, expected a string"},
      {R"({"slot":0.0,"targetId":"t","program":1})", "invalid type: floating point `0.0`, expected u8"},
      {R"({"slot":-1,"targetId":"t","program":1})", "invalid value: integer `-1`, expected u8"},
      {R"({"slot":0,"targetId":"t","program":1,"ccs":[{"cc":1}]})", "missing field `value`"},
  });
}

TEST(AbControl, Read) {
  check<AbControl>({
      {R"({"value":0,"cc":128,"other":"x"})", "= 128=0"},
      {"[1,2]", "= 1=2"},
      {R"({"cc":1})", "missing field `value`"},
      {"[1]", "invalid length 1, expected struct AbControl with 2 elements"},
      {"[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {R"({"cc":1,"value":2.5})", "invalid type: floating point `2.5`, expected u8"},
      {R"("cc")", R"(invalid type: string "cc", expected struct AbControl)"},
  });
  // Controls keep their list order, repeats included.
  auto list = json::parse_as<std::vector<AbControl>>(R"([[7,1],[7,2]])");
  // The lines below dereference the result, so a failed read has to end the test here.
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // The second value for controller 7 is still there, so the repeat was neither merged nor
  // dropped.
  EXPECT_EQ((*list)[1].value, 2);
}

}  // namespace
}  // namespace gw::ab_host

namespace gw::ab_host {
namespace {

// Every member of a reply that holds only "ok" true, as the front end receives it.
constexpr std::string_view kDefaultsFrontEnd =
    R"({"ok":true,"protocolVersion":0,"hostVersion":"","settingsSaveError":"","fullStatePending":false,)"
    R"("parameterRecoveryRejected":false,"capabilities":[],"crossfadeMs":0.0,"bankCrossfadeMs":0.0,)"
    R"("maximumTailSeconds":0.0,"instanceId":"","ready":false,"pluginsReady":false,"audioReady":false,)"
    R"("sampleRate":0.0,"blockSize":0,"audioBridgeActive":false,"audioBridgePlaying":false,"audioBridgeFill":0.0,)"
    R"("audioBridgeUnderruns":0,"prepared":false,"pending":false,"requestId":"","activated":false,"generation":0,)"
    R"("bankReady":false,"bankId":"","bankLease":"","bankRevision":0,"stagedBankReady":false,"stagedBankId":"",)"
    R"("stagedBankLease":"","stagedBankRevision":0,"retryable":false,"activeBankSlot":-1,"bankSlots":[],)"
    R"("activeSlot":"","inactiveSlot":"","programA":0,"programB":0,"targetId":"default","targets":[],"error":""})";

// A written reply starts with a brace, so the "! " prefix marks a refusal unmistakably.
std::string front_end(std::string_view line) {
  auto r = AbHostResponse::deserialize(line);
  return r ? json::write(to_front_end(*r)) : "! " + r.error_text();
}

// The front-end form with `members` (compact JSON text) in place of their defaults.
std::string with(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out(kDefaultsFrontEnd);
  for (const auto& [key, text] : members) {
    // The opening quote is part of the search, so "ready" does not match inside "pluginsReady".
    // The key must occur in the text, and its first occurrence is the one replaced: to change both
    // targetId and bankSlots, list targetId first, because the slots put in carry a targetId of
    // their own ahead of it.
    const std::string at = "\"" + std::string(key) + "\":";
    const auto start = out.find(at) + at.size();
    auto end = start;
    // The value ends at the first comma or closing brace outside any brackets: for "bankSlots":[]
    // the depth goes to 1 and back to 0, then the comma stops the scan. Quotes are not tracked,
    // which works because no default string contains a comma or bracket.
    for (int depth = 0; !(depth == 0 && (out[end] == ',' || out[end] == '}')); ++end) {
      if (out[end] == '[' || out[end] == '{') ++depth;
      if (out[end] == ']' || out[end] == '}') --depth;
    }
    out.replace(start, end - start, text);
  }
  return out;
}

// The array form of the defaults (with "ok" true), one element longer when `extra`.
std::string defaults_array(bool extra = false) {
  json::OrderedValue array = json::OrderedValue::array();
  // Iterating the object yields its values without the keys, in text order. The array form is
  // positional, so that order must match the field list of the record.
  for (const auto& member : json::OrderedValue::parse(kDefaultsFrontEnd)) array.push_back(member);
  // Makes 44 elements against 43 fields; the refusal is about the length, not about this value.
  if (extra) array.push_back(0);
  return json::write(array);
}

TEST(AbHostResponse, ReadsObjectAndArrayFormsWithTheirDefaults) {
  // Owns its strings, because many lines and expectations are built at run time and the pointers
  // of the outer Case would dangle.
  struct Case {
    std::string line;
    std::string expect;
  };
  // Integers are accepted for the floating-point members and come out with a fraction, 60 as 60.0.
  // The largest 64-bit and 32-bit unsigned values must survive unrounded, and an explicit
  // activeBankSlot of -1 gives the same output as leaving it out.
  const Case cases[] = {
      {R"({"ok":true})", std::string(kDefaultsFrontEnd)},
      {" \t{\"ok\":true}\r\n ", std::string(kDefaultsFrontEnd)},
      {"[true]", std::string(kDefaultsFrontEnd)},
      {"[true,3]", with({{"protocolVersion", "3"}})},
      {R"({"ok":false,"error":"Mixloft is busy"})", with({{"ok", "false"}, {"error", R"("Mixloft is busy")"}})},
      {R"({"unknown":{"a":[1,{"b":null}]},"ok":true,"also":[null]})", std::string(kDefaultsFrontEnd)},
      {R"({"ok":true,"crossfadeMs":60,"sampleRate":44100.5,"programA":255,"activeBankSlot":3})",
       with({{"crossfadeMs", "60.0"}, {"sampleRate", "44100.5"}, {"programA", "255"}, {"activeBankSlot", "3"}})},
      {R"({"ok":true,"activeBankSlot":-1,"generation":18446744073709551615,"blockSize":4294967295})",
       with({{"generation", "18446744073709551615"}, {"blockSize", "4294967295"}})},
      {R"({"ok":true,"targets":[{"id":"t"},["u","U","p",true,true,true,"A"]],"bankSlots":[[1],{"slot":2,"rack":7}]})",
       with(
           {{"targets",
             R"([{"id":"t","name":"","midiPort":"","ready":false,"pluginsReady":false,"active":false,"activeSlot":""},)"
             R"({"id":"u","name":"U","midiPort":"p","ready":true,"pluginsReady":true,"active":true,"activeSlot":"A"}])"},
            {"bankSlots", R"([{"slot":1,"ready":false,"targetId":"","program":0,"rack":0,"physicalSlot":""},)"
                          R"({"slot":2,"ready":false,"targetId":"","program":0,"rack":7,"physicalSlot":""}])"}})},
      {R"({"ok":true,"capabilities":["asyncPreparation","x"],"error":"<b>\"x\"</b>"})",
       with({{"capabilities", R"(["asyncPreparation","x"])"}, {"error", R"("<b>\"x\"</b>")"}})},
      {defaults_array(), std::string(kDefaultsFrontEnd)},
  };
  for (const Case& c : cases) EXPECT_EQ(front_end(c.line), c.expect) << c.line;
}

TEST(AbHostResponse, RefusesWholeRepliesThatCouldBeMisread) {
  // A repeated key is refused even when both values agree, and also inside a nested target. "OK"
  // counts as an unknown key, so ok is reported missing. An exponent makes a number floating
  // point, so 1e3 is no valid generation, and 2147483648 is one past the largest i32.
  const std::pair<std::string, std::string> cases[] = {
      {"", "! unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"  ", "! unexpected end of input; expected '[', '{', or a literal at line 1 column 2"},
      {"7", "! invalid type: integer `7`, expected struct AbHostResponse"},
      {R"("ok")", R"(! invalid type: string "ok", expected struct AbHostResponse)"},
      {R"({"ok":true} x)", "! invalid literal at line 1 column 13"},
      {R"({"ready":true})", "! missing field `ok`"},
      {R"({"OK":true})", "! missing field `ok`"},
      {R"({"ok":true,"ok":true})", "! duplicate field `ok`"},
      {R"({"ok":true,"targets":[{"id":"t","id":"u"}]})", "! duplicate field `id`"},
      {R"({"ok":true,"error":null})", "! invalid type: null, expected a string"},
      {R"({"ok":true,"targets":null})", "! invalid type: null, expected a sequence"},
      {R"({"ok":true,"capabilities":"asyncPreparation"})",
       R"(! invalid type: string "asyncPreparation", expected a sequence)"},
      {R"({"ok":true,"programA":256})", "! invalid value: integer `256`, expected u8"},
      {R"({"ok":true,"programA":-1})", "! invalid value: integer `-1`, expected u8"},
      {R"({"ok":true,"programA":1.0})", "! invalid type: floating point `1.0`, expected u8"},
      {R"({"ok":true,"generation":1e3})", "! invalid type: floating point `1000.0`, expected u64"},
      {R"({"ok":true,"activeBankSlot":2147483648})", "! invalid value: integer `2147483648`, expected i32"},
      {R"({"ok":true,"targets":[{"name":"x"}]})", "! missing field `id`"},
      {R"({"ok":true,"bankSlots":[{"slot":1,"rack":"3"}]})", R"(! invalid type: string "3", expected u8)"},
      {"[]", "! invalid length 0, expected struct AbHostResponse with 43 elements"},
      {defaults_array(true), "! invalid length 44, expected fewer elements in array"},
  };
  for (const auto& [line, expect] : cases) EXPECT_EQ(front_end(line), expect) << line;
}

TEST(AbHostResponse, CapabilitiesMatchWholeNamesInTheirCase) {
  // One entry differs only in its first letter and the other only by a trailing space, so ignoring
  // case, trimming or matching a prefix would each find a false match.
  auto r = AbHostResponse::deserialize(R"({"ok":true,"capabilities":["AsyncPreparation","asyncPreparation "]})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_capability("asyncPreparation"));
  r = AbHostResponse::deserialize(R"({"ok":true,"capabilities":["x","asyncPreparation"]})");
  EXPECT_TRUE(r->has_capability("asyncPreparation"));
}

TEST(ControlsToJson, KeepsOrderAndRepeatsWithKeysInByteOrder) {
  // Controller 128 lies above the highest MIDI controller number, 127, and is still written
  // unchanged.
  EXPECT_EQ(json::write(controls_to_json({{7, 1}, {7, 2}, {128, 0}})),
            R"([{"cc":7,"value":1},{"cc":7,"value":2},{"cc":128,"value":0}])");
  // No controls give an empty array, not null, which the ccs reader would refuse.
  EXPECT_EQ(json::write(controls_to_json({})), "[]");
}

}  // namespace
}  // namespace gw::ab_host

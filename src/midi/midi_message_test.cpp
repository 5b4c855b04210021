/*
 * Checks how JSON text turns into a list of MidiOutputMessage values and with what exact words bad
 * text is refused. The tests pass text to outcome, which parses a whole vector and returns one
 * string: the error text, or the messages as show prints them. Accepted and refused input can thus
 * be compared in the same way. The tests share no state, so they can run in any order.
 */
#include "midi/midi_message.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::midi {
namespace {

// The visitor needs an overload for each alternative of kind; a new alternative without one stops
// the build at std::visit. std::to_string widens the bytes to int, so 7 prints as "7" and not as a
// control character.
std::string show(const MidiOutputMessage& m) {
  struct {
    std::string operator()(const MidiOutputMessage::Cc& c) const {
      return "cc " + std::to_string(c.channel) + " " + std::to_string(c.controller) + " " + std::to_string(c.value);
    }
    std::string operator()(const MidiOutputMessage::Pc& p) const {
      return "pc " + std::to_string(p.channel) + " " + std::to_string(p.program);
    }
    std::string operator()(const MidiOutputMessage::Sysex& s) const {
      // The separator goes before each byte, so empty data gives plain "sysex" with no trailing
      // space.
      std::string out = "sysex";
      for (auto b : s.data) out += " " + std::to_string(b);
      return out;
    }
  } visitor;
  return std::visit(visitor, m.kind);
}

// The flag picks how the parser treats repeated keys: refused while parsing wire text, or marked
// for deserialize to find, as for command arguments.
std::string outcome(const char* text, bool wire = false) {
  auto r = json::parse_as<std::vector<MidiOutputMessage>>(
      text, wire ? json::ParseOptions{.refuse_duplicate_keys = true} : json::ParseOptions{.mark_duplicate_keys = true});
  if (!r) return r.error_text();
  std::string out;
  // show never returns an empty string, so a non-empty out means a message came before and "; " is
  // due.
  for (const auto& m : *r) out += (out.empty() ? "" : "; ") + show(m);
  return out;
}

TEST(MidiOutputMessage, ReadsEveryKindInBothForms) {
  struct Case {
    const char* text;
    const char* expect;
  };
  // In the array form the tag comes first and the values follow in the order of the Record's
  // fields. Channel 16 comes back unchanged because reading does not mask.
  const Case cases[] = {
      {R"([{"kind":"cc","channel":16,"controller":7,"value":100}])", "cc 16 7 100"},
      {R"([{"value":5,"program":9,"channel":0,"kind":"pc"}])", "pc 0 9"},  // extra "value" dropped
      {R"([{"kind":"sysex","data":[240,1,247]}, {"kind":"sysex","data":[]}])", "sysex 240 1 247; sysex"},
      {R"([["cc",0,7,100],["pc",0,5],["sysex",[255]]])", "cc 0 7 100; pc 0 5; sysex 255"},
      {"[]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expect) << c.text;
}

TEST(MidiOutputMessage, RefusalsNameTheProblem) {
  struct Case {
    const char* text;
    const char* expect;
  };
  // Lengths in the array form leave out the tag: ["pc",0] counts as 1 and ["pc",0,5,6] as 3. A
  // number written 1e0 is refused as floating point although its value is whole.
  const Case cases[] = {
      {"[7]", "invalid type: integer `7`, expected internally tagged enum MidiOutputMessage"},
      {R"(["cc"])", "invalid type: string \"cc\", expected internally tagged enum MidiOutputMessage"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"([{"channel":0,"program":1}])", "missing field `kind`"},
      {R"([{"kind":"PC","channel":0,"program":1}])", "unknown variant `PC`, expected one of `cc`, `pc`, `sysex`"},
      {R"([{"kind":"Cc","channel":0,"controller":1,"value":2}])",
       "unknown variant `Cc`, expected one of `cc`, `pc`, `sysex`"},
      {R"([{"kind":1,"channel":0,"program":1}])", "invalid type: integer `1`, expected variant identifier"},
      {R"([{"kind":"cc","channel":0,"controller":1}])", "missing field `value`"},
      {R"([{"kind":"pc","channel":256,"program":1}])", "invalid value: integer `256`, expected u8"},
      {R"([{"kind":"pc","channel":-1,"program":1}])", "invalid value: integer `-1`, expected u8"},
      {R"([{"kind":"pc","channel":1.5,"program":1}])", "invalid type: floating point `1.5`, expected u8"},
      {R"([{"kind":"pc","channel":1e0,"program":1}])", "invalid type: floating point `1.0`, expected u8"},
      {R"([{"kind":"pc","channel":"1","program":1}])", "invalid type: string \"1\", expected u8"},
      {R"([{"kind":"sysex","data":"F0F7"}])", "invalid type: string \"F0F7\", expected a sequence"},
      {R"([{"kind":"sysex","data":[240,256]}])", "invalid value: integer `256`, expected u8"},
      {R"([["pc",0]])", "invalid length 1, expected struct variant MidiOutputMessage::Pc with 2 elements"},
      {R"([["cc"]])", "invalid length 0, expected struct variant MidiOutputMessage::Cc with 3 elements"},
      {R"([["sysex"]])", "invalid length 0, expected struct variant MidiOutputMessage::Sysex with 1 element"},
      {R"([["pc",0,5,6]])", "invalid length 3, expected 2 elements in sequence"},
      {"[[]]", "missing field `kind`"},
      // The first bad element refuses the whole list.
      {R"([["pc",0,5],{"kind":"cc","channel":0,"controller":1}])", "missing field `value`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expect) << c.text;
}

TEST(MidiOutputMessage, AMemberGivenTwiceIsRefused) {
  // In wire text and in command arguments alike; the first such member is named.
  for (bool wire : {true, false}) {
    // Keeping the first "kind" would make this a valid pc message.
    EXPECT_EQ(outcome(R"([{"kind":"pc","kind":"cc","channel":0,"program":1}])", wire), "duplicate field `kind`");
    // With the order swapped, keeping the last would be the one to succeed, so the pair rules out
    // both.
    EXPECT_EQ(outcome(R"([{"kind":"cc","kind":"pc","channel":0,"program":1}])", wire), "duplicate field `kind`");
    EXPECT_EQ(outcome(R"([["pc",0,1],{"kind":"pc","channel":0,"channel":1,"program":1}])", wire),
              "duplicate field `channel`");
  }
}

}  // namespace
}  // namespace gw::midi

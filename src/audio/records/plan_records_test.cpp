/*
 * Checks how the plan and stem records read from JSON, by comparing a printed value or the exact
 * error text with what each case expects. The show overloads nest as the records do, from plan to
 * block to grid and stem states, so one plan string covers the whole tree. Stem sets, which are
 * plain lists, get their own reader test. The last test parses with duplicate keys marked and also
 * brings in the route and cue records, to set those that refuse a repeated member against one that
 * does not.
 */
#include "audio/records/plan_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "audio/records/cue_records.h"
#include "audio/records/route_records.h"

namespace gw::audio {
namespace {

std::string f(double d) { return json::format_float(d); }
std::string opt(const std::optional<double>& d) { return d ? f(*d) : "none"; }
std::string opt(const std::optional<std::string>& s) { return s ? *s : "none"; }

std::string show(const PerformanceGrid& g) {
  return "grid " + f(g.bpm) + " " + std::to_string(g.beats) + " " + f(g.phaseSeconds);
}
std::string show(const AudioStemStateInput& s) {
  return "state " + s.id + " " + (s.enabled ? "on" : "off") + " " + f(s.volume) + " " + f(s.offsetMs) + " " +
         s.outputId;
}
// An empty id and path still leave their separators, hence the three blanks before "off" in one
// case.
std::string show(const AudioStemInput& s) {
  return "stem " + s.id + " " + s.path + " " + (s.enabled ? "on" : "off") + " " + f(s.volume) + " " + f(s.offsetMs) +
         " " + s.outputId;
}
std::string show(const PerformanceBlockInput& b) {
  std::string out = "block " + f(b.seconds) + " (" + show(b.grid) + ") [";
  for (const auto& s : b.stems) out += show(s) + ";";
  return out + "]";
}
std::string show(const PerformancePlanInput& p) {
  std::string out = "plan " + opt(p.trackId) + " " + opt(p.durationSeconds) + " " + opt(p.loopStartSeconds) + " [";
  for (const auto& b : p.blocks) out += show(b) + ";";
  return out + "]";
}

struct Case {
  const char* text;
  const char* expect;
};

// T appears only in the body, so a caller must name it. The type needs a static deserialize and a
// show overload declared above.
template <class T>
void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto r = T::deserialize(*v);
    // The left side is a std::string, so the texts are compared by content and not by pointer.
    EXPECT_EQ(r ? "= " + show(*r) : r.error_text(), c.expect) << c.text;
  }
}

// Only blocks is required in an object; the optional members read as none when absent or null. An
// array still needs all four places, so [null,[],null] is refused. In the nested array case the
// stem ["a",true,0.8] stops after volume and gets offset 0.0 and output-1.
TEST(PerformancePlanInput, Read) {
  check<PerformancePlanInput>({
      {R"({"blocks":[]})", "= plan none none none []"},
      {R"({"trackId":"t","blocks":[{"seconds":0,"grid":{"bpm":120,"beats":4,"phaseSeconds":0.5},"stems":[]}],
           "durationSeconds":200,"loopStartSeconds":null,"ignored":{"x":[]}})",
       "= plan t 200.0 none [block 0.0 (grid 120.0 4 0.5) [];]"},
      {"[null,[],null,null]", "= plan none none none []"},
      {R"(["t",[[1.5,[90,3,0],[["a",true,0.8]]]],10,2])",
       "= plan t 10.0 2.0 [block 1.5 (grid 90.0 3 0.0) [state a on 0.8 0.0 output-1;];]"},
      {"{}", "missing field `blocks`"},
      {R"({"Blocks":[]})", "missing field `blocks`"},
      {R"({"trackId":7,"blocks":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"blocks":{}})", "invalid type: map, expected a sequence"},
      {R"({"blocks":[],"durationSeconds":"10"})", R"(invalid type: string "10", expected f64)"},
      {"[null,[],null]", "invalid length 3, expected struct PerformancePlanInput with 4 elements"},
      {"[null,[],null,null,null]", "invalid length 5, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct PerformancePlanInput"},
  });
}

// The grid and the block may use different forms, object inside array or the reverse. An empty
// array in the grid's place is reported as a grid of length 0, before the third element matters.
TEST(PerformanceBlockInput, Read) {
  check<PerformanceBlockInput>({
      {R"({"seconds":3,"grid":[60,4,0],"stems":[]})", "= block 3.0 (grid 60.0 4 0.0) []"},
      {R"([2,{"bpm":60,"beats":4,"phaseSeconds":0},[]])", "= block 2.0 (grid 60.0 4 0.0) []"},
      // A grid where the stems belong: the second element is read as the grid.
      {R"([2,[],{"bpm":60,"beats":4,"phaseSeconds":0}])",
       "invalid length 0, expected struct PerformanceGrid with 3 elements"},
      {R"({"seconds":3,"grid":[60,4,0]})", "missing field `stems`"},
      {R"({"seconds":3,"grid":[60,4,0],"stems":{"a":1}})", "invalid type: map, expected a sequence"},
      {R"({"seconds":3,"grid":"g","stems":[]})", R"(invalid type: string "g", expected struct PerformanceGrid)"},
      {"[2]", "invalid length 1, expected struct PerformanceBlockInput with 3 elements"},
      {"null", "invalid type: null, expected struct PerformanceBlockInput"},
  });
}

TEST(PerformanceGrid, Read) {
  check<PerformanceGrid>({
      {R"({"bpm":120,"beats":4,"phaseSeconds":0})", "= grid 120.0 4 0.0"},
      {R"({"bpm":99.5,"beats":0,"phaseSeconds":-1})", "= grid 99.5 0 -1.0"},
      {R"({"bpm":120,"beats":4294967295,"phaseSeconds":0})", "= grid 120.0 4294967295 0.0"},
      {R"({"bpm":120,"beats":4.0,"phaseSeconds":0})", "invalid type: floating point `4.0`, expected u32"},
      {R"({"bpm":120,"beats":4e0,"phaseSeconds":0})", "invalid type: floating point `4.0`, expected u32"},
      {R"({"bpm":120,"beats":-1,"phaseSeconds":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"bpm":120,"beats":4294967296,"phaseSeconds":0})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"bpm":null,"beats":4,"phaseSeconds":0})", "invalid type: null, expected f64"},
      {R"({"beats":4})", "missing field `bpm`"},
      {"[120,4,0,1]", "invalid length 4, expected fewer elements in array"},
      {"[120,4]", "invalid length 2, expected struct PerformanceGrid with 3 elements"},
      {"4", "invalid type: integer `4`, expected struct PerformanceGrid"},
  });
}

// The last two members have defaults and may be left off an array, so four elements are enough.
// With three, volume is missing, and the error still names the full count of 6. Null does not
// select a default.
TEST(AudioStemInput, Read) {
  check<AudioStemInput>({
      {R"({"id":"a","path":"/x.wav","enabled":true,"volume":1})", "= stem a /x.wav on 1.0 0.0 output-1"},
      {R"({"id":"","path":"","enabled":false,"volume":0.5,"offsetMs":-20,"outputId":"*"})", "= stem   off 0.5 -20.0 *"},
      {R"(["a","p",true,1])", "= stem a p on 1.0 0.0 output-1"},
      {R"(["a","p",true,1,12,"output-2"])", "= stem a p on 1.0 12.0 output-2"},
      {R"(["a","p",true])", "invalid length 3, expected struct AudioStemInput with 6 elements"},
      {R"(["a","p",true,1,12,"o",0])", "invalid length 7, expected fewer elements in array"},
      {R"({"id":"a","path":"p","enabled":true,"volume":1,"offsetMs":null})", "invalid type: null, expected f64"},
      {R"({"id":"a","path":"p","enabled":true,"volume":1,"outputId":null})", "invalid type: null, expected a string"},
      // Several bad members: the smallest key wins.
      {R"({"id":1,"path":"p","enabled":"yes","volume":"loud"})", R"(invalid type: string "yes", expected a boolean)"},
      // Only present members read well: the first absent required one in declaration order.
      {R"({"id":"a"})", "missing field `path`"},
      {R"({"id":"a","path":"p","volume":1})", "missing field `enabled`"},
  });
  // Pins the literal itself, apart from the reading that applies it.
  EXPECT_EQ(AudioStemInput::default_output_id(), "output-1");
}

// There is no path here: an object's "path" is ignored as an unknown key, and the array form goes
// straight from id to enabled. Three elements are enough, as the last two have defaults.
TEST(AudioStemStateInput, Read) {
  check<AudioStemStateInput>({
      {R"(["a",true,0.8])", "= state a on 0.8 0.0 output-1"},
      {R"(["a",true,0.8,12,"r2"])", "= state a on 0.8 12.0 r2"},
      {R"({"id":"a","enabled":false,"volume":0,"path":"ignored"})", "= state a off 0.0 0.0 output-1"},
      {R"(["a",true,0.8,12,"r2","x"])", "invalid length 6, expected fewer elements in array"},
      {R"(["a",true])", "invalid length 2, expected struct AudioStemStateInput with 5 elements"},
      {R"({"id":"a"})", "missing field `enabled`"},
      {R"({"id":"a","enabled":1,"volume":0})", "invalid type: integer `1`, expected a boolean"},
      {R"("a")", R"(invalid type: string "a", expected struct AudioStemStateInput)"},
  });
}

TEST(StemSets, ListRulesAtBothLevels) {
  auto read = [](const char* text) {
    auto r = deserialize_stem_sets(*json::parse(text));
    // The lambda's return type is deduced, so this error text and the string built below must have
    // the same type.
    if (!r) return r.error_text();
    std::string out;
    for (const auto& set : *r) out += std::to_string(set.size()) + ";";
    return out;
  };
  EXPECT_EQ(read("[]"), "");
  // An empty set keeps its place in the outer list, giving 0 before the 2.
  EXPECT_EQ(read(R"([[],[["a","p",true,1],{"id":"b","path":"q","enabled":false,"volume":0}]])"), "0;2;");
  EXPECT_EQ(read("[[],1,2]"), "invalid type: integer `1`, expected a sequence");
  // One short stem in the second set refuses the whole result, including the good first set.
  EXPECT_EQ(read(R"([[["a","p",true,1]],[["b","q"]]])"),
            "invalid length 2, expected struct AudioStemInput with 6 elements");
  EXPECT_EQ(read("{}"), "invalid type: map, expected a sequence");
}

// Arguments arrive as the page protocol parses them: a key given twice keeps its later value and is listed. The
// plan's records and the output route refuse it; records whose owners keep the later value still do.
TEST(Records, AMemberGivenTwice) {
  // std::function hides the record type, so plan, route and cue readers fit in one table.
  struct Read {
    const char* what;
    std::function<std::string(const json::Value&)> read;
    const char* text;
    const char* expect;
  };
  // T is deduced from the std::function argument, which is why the lambdas below are wrapped: a
  // bare lambda would not match. The returned reader keeps its own copy of show_value, as the
  // parameter is gone by the time it runs.
  const auto as = []<class T>(std::function<std::string(const T&)> show_value) {
    return [show_value](const json::Value& v) {
      auto r = json::read<T>(v);
      return r ? "= " + show_value(*r) : r.error_text();
    };
  };
  const auto plan = as(std::function([](const PerformancePlanInput& p) { return show(p); }));
  const auto route =
      as(std::function([](const AudioRouteInput& r) { return r.id + " " + std::to_string(r.channels[1]); }));
  // Prints just the member that its case repeats, so "= b" shows the later value was kept.
  const auto cue = as(std::function([](const ScheduledMidiCue& c) { return c.portName; }));
  // Block, grid and stem state are read through a whole plan, which shows that a repeated key is
  // refused at each depth. Only keys the record declares count: a doubled "note" is ignored like
  // other unknown members.
  const Read cases[] = {
      {"plan", plan, R"({"blocks":[],"blocks":[{"seconds":0,"grid":[120,4,0],"stems":[]}]})",
       "duplicate field `blocks`"},
      {"block", plan, R"({"blocks":[{"seconds":0,"seconds":1,"grid":[120,4,0],"stems":[]}]})",
       "duplicate field `seconds`"},
      {"grid", plan, R"({"blocks":[{"seconds":0,"grid":{"bpm":120,"beats":4,"beats":3,"phaseSeconds":0},"stems":[]}]})",
       "duplicate field `beats`"},
      {"stem state", plan, R"({"blocks":[[0,[120,4,0],[{"id":"a","id":"b","enabled":true,"volume":1}]]]})",
       "duplicate field `id`"},
      {"a member the plan does not have", plan, R"({"blocks":[],"note":1,"note":2})", "= plan none none none []"},
      {"route", route, R"({"id":"a","id":"b","channels":[0,1]})", "duplicate field `id`"},
      {"route channels", route, R"({"id":"a","channels":[0,1],"channels":[2,3]})", "duplicate field `channels`"},
      {"route given once", route, R"({"id":"a","channels":[0,1]})", "= a 1"},
      {"a cue keeps the later value", cue, R"({"atSec":0,"onPlay":false,"portName":"a","portName":"b","messages":[]})",
       "= b"},
  };
  for (const Read& c : cases) {
    // Without this option the parser would not list repeated keys, and the refusals expected above
    // could not occur.
    auto v = json::parse(c.text, {.mark_duplicate_keys = true});
    ASSERT_TRUE(v.ok()) << c.what;
    EXPECT_EQ(c.read(*v), c.expect) << c.what;
  }
}

}  // namespace
}  // namespace gw::audio

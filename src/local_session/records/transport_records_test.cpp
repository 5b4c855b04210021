/*
 * Checks which JSON texts read as a transport action, with what error the others fail, and how an
 * accepted action is written back. Most cases go through a helper that parses the text and then
 * reads the action. The duplicate-key cases parse for themselves because they need a parser
 * option, and the array-length cases read the state type directly to see its own error.
 */
#include "local_session/records/transport_records.h"

#include <gtest/gtest.h>

namespace gw::local_session {
namespace {

constexpr std::string_view kUntagged = "data did not match any variant of untagged enum TransportAction";

// Parses with default options, so repeated keys are not marked here; tests about repeats must call
// the parser themselves.
Result<TransportAction> parse_action(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return TransportAction::deserialize(*v);
}

TEST(TransportAction, WordsAndTheirObjectForm) {
  struct Case {
    std::string_view json;
    TransportWord word;
  };
  // The bare string and the object with a null member must give the same word, which is why each
  // word appears twice.
  for (const Case& c : {Case{R"("play")", TransportWord::play}, Case{R"("stop")", TransportWord::stop},
                        Case{R"({"play":null})", TransportWord::play}, Case{R"({"stop":null})", TransportWord::stop}}) {
    auto a = parse_action(c.json);
    ASSERT_TRUE(a.ok()) << c.json << ": " << a.error_text();
    ASSERT_TRUE(std::holds_alternative<TransportWord>(a->value)) << c.json;
    EXPECT_EQ(std::get<TransportWord>(a->value), c.word) << c.json;
  }
}

// Each input misses one of the two forms by a single rule: a word in the wrong case or not in the
// list, a word object with a value other than null or with a second member, a state with a wrong
// or absent type, without executeAt, or with an unusable optional member. The arrays have five and
// eleven elements, one short of the required six and one over the ten allowed.
TEST(TransportAction, EverythingElseFailsWithOneText) {
  for (
      std::string_view json : {
          R"("Play")",
          R"("pause")",
          "0",
          "5",
          "true",
          "null",
          R"({"stop":1})",
          R"({"stop":null,"x":null})",
          R"({"type":"state","trackId":"a","position":0,"playing":false,"rate":1,"executeAt":0})",
          R"({"trackId":"a","position":0,"playing":false,"rate":1,"executeAt":0})",
          R"({"type":"transport","trackId":"a","position":0,"playing":false,"rate":1})",
          R"({"type":"transport","trackId":"a","position":0,"playing":false,"rate":1,"executeAt":0,"entryIndex":2.5})",
          R"({"type":"transport","trackId":"a","position":0,"playing":false,"rate":1,"executeAt":0,"entryIndex":-1})",
          R"({"type":"transport","trackId":"a","position":0,"playing":false,"rate":1,"executeAt":0,"queue":{"id":"q"}})",
          R"(["transport","a",0,false,1])",
          R"(["transport","a",0,false,1,0,null,null,null,null,null])",
      }) {
    auto a = parse_action(json);
    ASSERT_FALSE(a.ok()) << json;
    EXPECT_EQ(a.error_text(), kUntagged) << json;
  }
}

// All four inputs describe the same state, so one set of expectations serves them. They cover
// absent optionals, optionals given as null beside an unknown member, the type marker in its
// object form, and the array form. The array may stop after six elements because the last four
// fields have defaults.
TEST(TransportAction, StateObjectWithOptionalMembersAbsentOrNull) {
  for (std::string_view json : {
           R"({"type":"transport","trackId":"a","position":12,"playing":true,"rate":1,"executeAt":5})",
           R"({"type":"transport","trackId":"a","position":12,"playing":true,"rate":1,"executeAt":5,
               "queue":null,"entryIndex":null,"cancelledStart":null,"confirmationRequired":null,"snapshot":true})",
           R"({"type":{"transport":null},"trackId":"a","position":12,"playing":true,"rate":1,"executeAt":5})",
           R"(["transport","a",12,true,1,5])",
       }) {
    auto a = parse_action(json);
    ASSERT_TRUE(a.ok()) << json << ": " << a.error_text();
    const auto& s = std::get<TransportState>(a->value);
    EXPECT_EQ(s.trackId, "a");
    EXPECT_EQ(s.position, 12.0);
    EXPECT_TRUE(s.playing);
    EXPECT_EQ(s.executeAt, 5.0);
    EXPECT_FALSE(s.queue || s.entryIndex || s.cancelledStart || s.confirmationRequired) << json;
  }
}

// The second queue entry is written as an array, so its values are matched by position: the
// seventh, 5, arrives as loopStartSeconds. The first entry uses the object form, which shows that
// both may be mixed in one list.
TEST(TransportAction, StateWithQueueAndEntry) {
  auto a = parse_action(R"({"type":"transport","trackId":"t","position":0,"playing":false,"rate":1.5,
      "executeAt":1e12,"entryIndex":1,"cancelledStart":"lan:3","confirmationRequired":true,
      "queue":{"id":"q","version":2,"autoAdvance":true,"entries":[
        {"entryId":"e1","trackId":"t","durationSeconds":10,"startSeconds":0,"rate":1,"breakAfterSec":2},
        ["e2","t",20,0,1,0,5]]}})");
  ASSERT_TRUE(a.ok()) << a.error_text();
  const auto& s = std::get<TransportState>(a->value);
  ASSERT_TRUE(s.queue);
  EXPECT_EQ(s.queue->entries.size(), 2u);
  EXPECT_EQ(s.queue->entries[1].loopStartSeconds, 5.0);
  // Comparing the optional with a plain number fails if it is empty, so no separate presence check
  // is needed.
  EXPECT_EQ(s.entryIndex, 1u);
  EXPECT_EQ(s.cancelledStart, "lan:3");
}

// As the page protocol parses arguments (a key given twice listed, its later value kept), a state member given
// twice, at any depth, refuses the state, so the action reads as neither form; the word form's own key too.
TEST(TransportAction, AMemberGivenTwiceInAnArgumentIsRefused) {
  for (std::string_view json : {
           R"({"type":"transport","trackId":"a","trackId":"b","position":0,"playing":false,"rate":1,"executeAt":0})",
           R"({"type":"transport","trackId":"a","position":0,"playing":false,"playing":true,"rate":1,"executeAt":0})",
           R"({"type":"transport","trackId":"a","position":0,"playing":false,"rate":1,"executeAt":0,
               "queue":{"id":"q","version":1,"entries":[],"entries":[]}})",
           R"({"type":"transport","trackId":"a","position":0,"playing":false,"rate":1,"executeAt":0,
               "queue":{"id":"q","version":1,"entries":[{"entryId":"e","trackId":"t","durationSeconds":10,
               "startSeconds":0,"rate":1,"rate":2,"breakAfterSec":2}]}})",
           R"({"play":null,"play":null})",
       }) {
    // The option makes the parser leave a mark on repeated keys; without it the reader could not
    // tell that a key was given twice.
    auto v = json::parse(json, {.mark_duplicate_keys = true});
    ASSERT_TRUE(v.ok()) << json;
    auto a = TransportAction::deserialize(*v);
    ASSERT_FALSE(a.ok()) << json;
    EXPECT_EQ(a.error_text(), kUntagged) << json;
  }
  // A key the state does not know may repeat.
  auto v = json::parse(R"({"type":"transport","trackId":"a","position":0,"playing":false,"rate":1,"executeAt":0,
                           "snapshot":1,"snapshot":2})",
                       {.mark_duplicate_keys = true});
  ASSERT_TRUE(v.ok());
  // The key "snapshot" is no field of the state, so its repeat is ignored just as the key itself
  // is.
  EXPECT_TRUE(TransportAction::deserialize(*v).ok());
}

// Through the action, a wrong length would be hidden behind the common text, so the state is read
// on its own here. The message names all 10 fields even though six elements are enough: five fail
// because executeAt, the sixth, has no default.
TEST(TransportState, ArrayFormLengthTexts) {
  auto short_array = json::read<TransportState>(*json::parse(R"(["transport","a",0,false,1])"));
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error_text(), "invalid length 5, expected struct TransportState with 10 elements");
  // Eleven elements are one more than there are fields, and the surplus is refused rather than
  // ignored.
  auto long_array = json::read<TransportState>(*json::parse(R"(["transport","a",0,false,1,0,null,null,null,null,1])"));
  EXPECT_FALSE(long_array.ok());
}

}  // namespace
}  // namespace gw::local_session

namespace gw::local_session {
namespace {

TEST(TransportAction, WrittenForm) {
  struct Case {
    std::string_view given;
    std::string_view written;
  };
  for (const Case& c : {
           Case{R"("play")", R"("play")"},
           Case{R"({"stop":null})", R"("stop")"},
           // Absent and null optionals are left out; extra members do not come back.
           Case{R"({"type":"transport","trackId":"a","position":-0.0,"playing":false,"rate":1,"executeAt":5,
                   "queue":null,"entryIndex":null,"snapshot":true})",
                R"({"executeAt":5.0,"playing":false,"position":-0.0,"rate":1.0,"trackId":"a","type":"transport"})"},
           Case{R"({"type":"transport","trackId":"t","position":1.5,"playing":true,"rate":1,"executeAt":7,
                   "entryIndex":0,"cancelledStart":"s:1","confirmationRequired":true,
                   "queue":{"id":"q","version":1,"autoAdvance":true,"entries":[
                     {"entryId":"e","trackId":"t","durationSeconds":10,"startSeconds":0,"rate":1,"breakAfterSec":2}]}})",
                R"({"cancelledStart":"s:1","confirmationRequired":true,"entryIndex":0,"executeAt":7.0,"playing":true,)"
                R"("position":1.5,"queue":{"autoAdvance":true,"entries":[{"breakAfterSec":2.0,"durationSeconds":10.0,)"
                R"("entryId":"e","rate":1.0,"startSeconds":0.0,"trackId":"t"}],"id":"q","version":1},"rate":1.0,)"
                R"("trackId":"t","type":"transport"})"},
       }) {
    auto a = parse_action(c.given);
    ASSERT_TRUE(a.ok()) << c.given;
    EXPECT_EQ(json::write(a->to_value()), c.written) << c.given;
  }
}

}  // namespace
}  // namespace gw::local_session

/*
 * Checks the readers, the start projection, the time shift and the key parser against tables of
 * inputs and wanted answers. Messages are built from JSON text through parse, or by editing copies
 * of the shared kQueue, and the table loops add the input or the case name to a failure. Many rows
 * are near misses, such as 3.0 for 3 or a text for a boolean, because a member of the wrong type
 * has to count as absent. The tests share no changing state, so their order does not matter.
 */
#include "native_group/plan/group_fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace gw::native_group_plan {
namespace {

using json::Value;

// A text that does not parse is reported here, but the test goes on with a default Value, so
// further failures for the same text may follow from this one.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

TEST(EntryIndex, OnlyAPlainNonNegativeInteger) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // The u64 maximum could not come out exact if the number passed through a signed integer or a
  // double on its way.
  const Case cases[] = {
      {R"({"entryIndex":3})", 3},
      {R"({"entryIndex":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"entryIndex":3.0})", std::nullopt},
      {R"({"entryIndex":-1})", std::nullopt},
      {R"({"entryIndex":-0})", 0},
      {R"({"entryIndex":"3"})", std::nullopt},
      {R"({"entryIndex":null})", std::nullopt},
      {R"({"other":3})", std::nullopt},
      {R"([3])", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_index(parse(c.text)), c.want) << c.text;
}

// The numbers divide without rounding: from 10 s, entry 0 has (70 - 10) / 1.5 = 40 s left, so
// projections can be compared with exact equality. There is no autoAdvance member, which leaves it
// to queue_with to add one.
constexpr std::string_view kQueue =
    R"({"version":1,"id":"p","entries":[)"
    R"({"entryId":"p:0","trackId":"a","durationSeconds":70,"startSeconds":0,"rate":1.5,"breakAfterSec":2},)"
    R"({"entryId":"p:1","trackId":"b","durationSeconds":30,"startSeconds":10,"rate":1,"breakAfterSec":1},)"
    R"({"entryId":"p:2","trackId":"c","durationSeconds":60,"startSeconds":0,"rate":1,"breakAfterSec":0}]})";

Value queue_with(std::string_view auto_advance_json) {
  Value q = parse(kQueue);
  if (!auto_advance_json.empty()) q["autoAdvance"] = parse(auto_advance_json);
  return q;
}

TEST(TransportReadyTarget, NamesTheEntryTheTransportStandsOn) {
  struct Case {
    std::string name;
    Value transport;
    std::optional<native_group::QueueReadyFor> want;
  };
  Value bad_queue = queue_with("");
  // A version given as text makes the plan unreadable although its entries are intact, so no entry
  // can be named.
  bad_queue["version"] = "1";
  const Case cases[] = {
      {"manual", {{"queue", queue_with("")}, {"entryIndex", 1}}, native_group::QueueReadyFor{"p", "p:1", std::nullopt}},
      {"auto false",
       {{"queue", queue_with("false")}, {"entryIndex", 1}},
       native_group::QueueReadyFor{"p", "p:1", std::nullopt}},
      {"auto true", {{"queue", queue_with("true")}, {"entryIndex", 2}}, native_group::QueueReadyFor{"p", "p:2", true}},
      {"index past the end", {{"queue", queue_with("true")}, {"entryIndex", 3}}, std::nullopt},
      {"index inside the queue only",
       {{"queue",
         [] {
           Value q = queue_with("");
           // The index sits one level too deep: it is read from the transport, not from the queue
           // inside it.
           q["entryIndex"] = 0;
           return q;
         }()}},
       std::nullopt},
      {"queue does not read", {{"queue", bad_queue}, {"entryIndex", 0}}, std::nullopt},
      {"no queue", {{"entryIndex", 0}}, std::nullopt},
      {"not an object", Value::array({queue_with(""), 0}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_ready_target(c.transport), c.want) << c.name;
}

TEST(TransitionBarrier, NeedsConfirmationPlayingAndAutoAdvanceAllTrue) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {R"({"confirmationRequired":true,"playing":true,"queue":{"autoAdvance":true}})", true},
      {R"({"confirmationRequired":true,"playing":true,"queue":{}})", false},
      {R"({"confirmationRequired":true,"playing":"true","queue":{"autoAdvance":true}})", false},
      {R"({"confirmationRequired":1,"playing":true,"queue":{"autoAdvance":true}})", false},
      {R"({"playing":true,"queue":{"autoAdvance":true}})", false},
      {R"({"confirmationRequired":true,"playing":false,"queue":{"autoAdvance":true}})", false},
      {R"({"confirmationRequired":true,"playing":true,"queue":[true]})", false},
      {R"(null)", false},
  };
  // Both functions run over the same rows, so a change that makes the two rules differ for one of
  // them shows up here.
  for (const auto& c : cases) {
    EXPECT_EQ(transition_barrier_required(parse(c.text)), c.want) << c.text;
    EXPECT_EQ(transport_auto_advance(parse(c.text)), c.want) << c.text;
  }
}

TEST(ActionAutoAdvancePlaying, ReadsTheCommandsAction) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {R"({"action":{"playing":true,"queue":{"autoAdvance":true}}})", true},
      {R"({"action":{"playing":true,"queue":{"autoAdvance":false}}})", false},
      {R"({"action":{"playing":false,"queue":{"autoAdvance":true}}})", false},
      {R"({"action":{"playing":true}})", false},
      {R"({"action":"play"})", false},
      {R"({"playing":true,"queue":{"autoAdvance":true}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(action_auto_advance_playing(parse(c.text)), c.want) << c.text;
}

Value command_on(std::uint64_t entry, double position, double execute_at, Value queue = parse(kQueue)) {
  return Value{
      {"command_id", "c:1"},
      {"action", {{"entryIndex", entry}, {"position", position}, {"executeAt", execute_at}, {"queue", queue}}}};
}

TEST(ProjectedEntryStart, SumsTheRestOfEachEntryAndItsBreak) {
  // Entry 0 plays on from 10 s at rate 1.5 (40 s) with a 2 s break.
  EXPECT_EQ(projected_entry_start_ms(command_on(0, 10, 1000), 1), 43000.0);
  // Later entries run from their own start: (30 - 10) s and a 1 s break.
  EXPECT_EQ(projected_entry_start_ms(command_on(0, 10, 1000), 2), 43000.0 + 21000.0);
  // Here (30 - 25) / 1 = 5 s and a 1 s break remain. Counting from the entry's startSeconds of 10
  // instead of the position would give 21000.
  EXPECT_EQ(projected_entry_start_ms(command_on(1, 25, 0), 2), 6000.0);

  struct Case {
    std::string name;
    Value command;
    std::uint64_t target;
  };
  auto with_entry = [](std::size_t k, std::string_view key, Value v) {
    Value q = parse(kQueue);
    q["entries"][k][std::string(key)] = std::move(v);
    return q;
  };
  // All rows must give none. A loopStartSeconds of 0 still counts as a loop, since the code asks
  // whether a number is there and not how large it is.
  const Case none[] = {
      {"target is the current entry", command_on(1, 0, 0), 1},
      {"target before the current entry", command_on(2, 0, 0), 1},
      {"target past the queue", command_on(0, 0, 0), 3},
      {"current entry loops", command_on(0, 0, 0, with_entry(0, "loopStartSeconds", 0)), 1},
      {"a later entry on the way loops", command_on(0, 0, 0, with_entry(1, "loopStartSeconds", 0)), 2},
      {"rate 0 gives no finite instant", command_on(0, 0, 0, with_entry(0, "rate", 0)), 1},
      {"start of a later entry missing", command_on(0, 0, 0, with_entry(1, "startSeconds", "10")), 2},
      {"entry not an object",
       command_on(0, 0, 0,
                  [] {
                    Value q = parse(kQueue);
                    // Member lookups on a number answer nullptr, so the entry lacks its duration,
                    // rate and break.
                    q["entries"][0] = 5;
                    return q;
                  }()),
       1},
      {"no executeAt",
       [] {
         Value c = command_on(0, 0, 0);
         c["action"].erase("executeAt");
         return c;
       }(),
       1},
      {"entryIndex 0.0",
       [] {
         Value c = command_on(0, 0, 0);
         // Equal to 0 in value, yet a float, so it does not pass as an index.
         c["action"]["entryIndex"] = 0.0;
         return c;
       }(),
       1},
      {"entries not an array",
       [] {
         Value c = command_on(0, 0, 0);
         c["action"]["queue"]["entries"] = Value::object();
         return c;
       }(),
       1},
      {"action not an object", Value{{"action", "play"}}, 1},
  };
  for (const auto& c : none) EXPECT_EQ(projected_entry_start_ms(c.command, c.target), std::nullopt) << c.name;

  // A loop in the target entry or after it, or a null loop start on the way, does not matter.
  EXPECT_EQ(projected_entry_start_ms(command_on(0, 10, 1000, with_entry(1, "loopStartSeconds", 0)), 1), 43000.0);
  EXPECT_EQ(projected_entry_start_ms(command_on(0, 10, 1000, with_entry(0, "loopStartSeconds", nullptr)), 1), 43000.0);
}

TEST(ShiftConfirmationTimes, MovesBothInstantsAndNothingElse) {
  Value c = parse(R"({"validUntil":5000,"runId":"r","transition":{"executeAt":7000,"entryId":"e"}})");
  shift_confirmation_times(c, -1200);
  // 5000 - 1200 and 7000 - 1200 come back as doubles, hence the .0, and the expected text has the
  // members in name order rather than input order.
  EXPECT_EQ(json::write(c), R"({"runId":"r","transition":{"entryId":"e","executeAt":5800.0},"validUntil":3800.0})");

  Value only = parse(R"({"validUntil":5000})");
  shift_confirmation_times(only, 10);
  EXPECT_EQ(json::write(only), R"({"validUntil":5010.0})");

  Value huge = parse(R"({"validUntil":1.7e308,"transition":{"executeAt":-1.7e308}})");
  // validUntil overflows to infinity and becomes null, while the same offset brings executeAt to
  // exactly 0, so the two members are judged separately.
  shift_confirmation_times(huge, 1.7e308);
  EXPECT_EQ(json::write(huge), R"({"transition":{"executeAt":0.0},"validUntil":null})");

  for (std::string_view text : {R"({"validUntil":"5000","transition":{"executeAt":null}})", R"({"transition":7})",
                                R"([{"validUntil":1}])", "{}"}) {
    Value v = parse(text);
    const Value before = v;
    // A text, a null, a transition that is no object and an array around the object must all come
    // through unchanged.
    shift_confirmation_times(v, 100);
    EXPECT_EQ(v, before) << text;
  }
}

TEST(ParseKeyValuePair, SplitsAtTheFirstColon) {
  using Pair = std::pair<std::string, std::uint64_t>;
  struct Case {
    std::string text;
    std::optional<Pair> want;
  };
  const std::string p64(64, 'x');
  // The prefix limit is tested at 64 and 65 bytes, and the number at the u64 maximum and one above
  // it. Leading zeros pass, so 007 and 7 give the same value. In a:1: the second colon lands among
  // the digits and is refused there.
  const Case cases[] = {
      {"a:1", Pair{"a", 1}},
      {"a:007", Pair{"a", 7}},
      {"lan-master:18446744073709551615", Pair{"lan-master", std::numeric_limits<std::uint64_t>::max()}},
      {p64 + ":5", Pair{p64, 5}},
      {p64 + "x:5", std::nullopt},
      {"a:18446744073709551616", std::nullopt},
      {"a:99999999999999999999", std::nullopt},
      {":1", std::nullopt},
      {"a:", std::nullopt},
      {"a:+1", std::nullopt},
      {"a:-1", std::nullopt},
      {"a: 1", std::nullopt},
      {"a:1 ", std::nullopt},
      {"a:b:1", std::nullopt},
      {"a:1:", std::nullopt},
      {"a1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key_value_pair(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace gw::native_group_plan

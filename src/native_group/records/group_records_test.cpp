/*
 * Pins down which JSON texts the group records accept, the exact error text for those they refuse,
 * and the exact text they write. Reading tests run tables of cases through a helper that parses,
 * reads and returns the error text, with an empty string for success. One helper refuses repeated
 * keys while parsing and a second only marks them, so that the records' own duplicate check is
 * reached. The writer tests compare whole output strings, so key order and number format count
 * too.
 */
#include "native_group/records/group_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace gw::native_group {
namespace {

using json::Value;

// For texts that must parse. It returns a value, so it can't use the ASSERT macros, which need a
// void function; a failed parse is recorded and null is handed on instead.
Value parse(std::string_view text) {
  auto v = json::parse(text, {.refuse_duplicate_keys = true});
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Reads `text` as T: the error text, or "" on success.
template <class T>
std::string read_error(std::string_view text) {
  auto v = json::parse(text, {.refuse_duplicate_keys = true});
  // Parse errors and read errors come back the same way, so a case does not show which of the two
  // stages refused the text.
  if (!v) return v.error_text();
  auto r = json::read<T>(*v);
  return r ? "" : r.error_text();
}

// The six required members without "loopStartSeconds", so a plan built from it also covers the
// entry that does not loop.
constexpr std::string_view kEntry =
    R"({"entryId":"p:0","trackId":"t","durationSeconds":180,"startSeconds":0,"rate":1,"breakAfterSec":0})";

// Appends `members` after the entries, with a comma only when there are some: "autoAdvance":true
// gives {"version":1,"id":"p","entries":[...],"autoAdvance":true}, and an empty argument gives a
// plan with just its required members.
std::string plan_with(std::string_view members) {
  return std::string(R"({"version":1,"id":"p","entries":[)") + std::string(kEntry) + "]" +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}

TEST(GroupQueuePlanReader, ReadsObjectAndArrayForms) {
  auto plan = json::read<GroupQueuePlan>(parse(plan_with(R"("autoAdvance":true)")));
  ASSERT_TRUE(plan.ok()) << plan.error_text();
  EXPECT_EQ(plan->version, 1u);
  EXPECT_EQ(plan->id, "p");
  EXPECT_EQ(plan->autoAdvance, std::optional<bool>(true));
  ASSERT_EQ(plan->entries.size(), 1u);
  // The integers 180, 0 and 1 of the text are accepted for double members.
  EXPECT_EQ(plan->entries[0], (GroupQueueEntry{"p:0", "t", 180.0, 0.0, 1.0, 0.0, std::nullopt}));

  // Unknown keys, a "song" and a stray "queuePrepared" included, change nothing.
  auto noisy = json::read<GroupQueuePlan>(
      parse(plan_with(R"("autoAdvance":true,"queuePrepared":true,"type":"x","song":{"a":1})")));
  ASSERT_TRUE(noisy.ok());
  EXPECT_EQ(*noisy, *plan);

  // The array form goes by position: version, id, autoAdvance, entries. The null holds the third
  // place, since without it the entries would be read as the boolean.
  auto arr = json::read<GroupQueuePlan>(parse(R"([1, "p", null, []])"));
  ASSERT_TRUE(arr.ok()) << arr.error_text();
  EXPECT_EQ(*arr, (GroupQueuePlan{1, "p", std::nullopt, {}}));

  // Six elements are enough for the seven-member entry because only the trailing loop start may be
  // left out.
  auto entry6 = json::read<GroupQueueEntry>(parse(R"(["e", "t", 10, 0, 1, 0])"));
  ASSERT_TRUE(entry6.ok()) << entry6.error_text();
  EXPECT_FALSE(entry6->loopStartSeconds);
  // A loop start of 0 is a set value and differs from none, and an empty entryId is accepted by
  // the reader.
  auto entry7 = json::read<GroupQueueEntry>(parse(R"(["", "t", 10, 0, 1, 0, 0])"));
  ASSERT_TRUE(entry7.ok());
  EXPECT_EQ(entry7->loopStartSeconds, std::optional<double>(0.0));
  EXPECT_EQ(entry7->entryId, "");
}

TEST(GroupQueuePlanReader, UnsetOptionals) {
  // A missing key and an explicit null both leave autoAdvance unset, and auto_advances() then
  // answers false.
  for (std::string_view members : {"", R"("autoAdvance":null)"}) {
    auto plan = json::read<GroupQueuePlan>(parse(plan_with(members)));
    ASSERT_TRUE(plan.ok()) << members;
    EXPECT_FALSE(plan->autoAdvance) << members;
    EXPECT_FALSE(plan->auto_advances());
  }
  // In the object form too, a null loop start means none and is not an error.
  auto looped = json::read<GroupQueueEntry>(parse(
      R"({"entryId":"e","trackId":"t","durationSeconds":1,"startSeconds":0,"rate":1,"breakAfterSec":0,"loopStartSeconds":null})"));
  ASSERT_TRUE(looped.ok());
  EXPECT_FALSE(looped->loopStartSeconds);
}

TEST(GroupQueuePlanReader, RefusesWithTheReaderTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case breaks one rule. 4294967296 is one more than a u32 holds, so it is a wrong value,
  // while 1.0 and 1e0 are floating point and so a wrong type, even though they are whole numbers.
  // {"id":"p"} lacks both version and entries, and the first in declaration order is named. Arrays
  // that are too short report the full member count, those that are too long report their own
  // length. An entry's error comes out unchanged, with no hint of its position in the list.
  const Case cases[] = {
      {plan_with(R"("autoAdvance":"yes")"), R"(invalid type: string "yes", expected a boolean)"},
      {R"({"version":4294967296,"id":"p","entries":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-1,"id":"p","entries":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1.0,"id":"p","entries":[]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":1e0,"id":"p","entries":[]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":1,"id":7,"entries":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"version":1,"id":"p","entries":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"version":1,"entries":[]})", "missing field `id`"},
      {R"({"id":"p"})", "missing field `version`"},
      {R"({"version":1,"id":"p","id":"q","entries":[]})", "duplicate field `id`"},
      {R"("p")", R"(invalid type: string "p", expected struct GroupQueuePlan)"},
      {R"([1, "p"])", "invalid length 2, expected struct GroupQueuePlan with 4 elements"},
      {R"([1, "p", []])", "invalid type: sequence, expected a boolean"},
      {R"([1, "p", null, [], 5])", "invalid length 5, expected fewer elements in array"},
      // An entry that does not read refuses the whole plan.
      {R"({"version":1,"id":"p","entries":[["e","t",null,0,1,0]]})", "invalid type: null, expected f64"},
      {R"({"version":1,"id":"p","entries":[{"entryId":"e","trackId":"t","durationSeconds":1,"startSeconds":0,"rate":1}]})",
       "missing field `breakAfterSec`"},
      {R"({"version":1,"id":"p","entries":[["e","t",1,0,1]]})",
       "invalid length 5, expected struct GroupQueueEntry with 7 elements"},
      {R"({"version":1,"id":"p","entries":[true]})", "invalid type: boolean `true`, expected struct GroupQueueEntry"},
      {R"({"version":1,"id":"p","entries":[["e","t",1,0,1,0,"x"]]})", R"(invalid type: string "x", expected f64)"},
  };
  // The text is streamed so that a failure shows which row it belongs to.
  for (const auto& c : cases) EXPECT_EQ(read_error<GroupQueuePlan>(c.text), c.error) << c.text;
}

TEST(SmallGroupRecords, ReadAndRefuse) {
  struct Case {
    std::string_view text;
    std::string_view error;  // "" when the record reads
  };
  // Two elements suffice because queuePrepared is a trailing optional, yet the length error for
  // ["p"] still names all 3 elements.
  const Case ready[] = {
      {R"({"planId":"p","entryId":"e"})", ""},
      {R"(["p","e"])", ""},
      {R"(["p","e",true])", ""},
      {R"(["p"])", "invalid length 1, expected struct QueueReadyFor with 3 elements"},
      {R"({"planId":"p","entryId":"e","queuePrepared":1})", "invalid type: integer `1`, expected a boolean"},
      {"3", "invalid type: integer `3`, expected struct QueueReadyFor"},
  };
  for (const auto& c : ready) EXPECT_EQ(read_error<QueueReadyFor>(c.text), c.error) << c.text;

  // Object keys may come in any order and with extra ones, but the array form is fixed as runId,
  // planId, entryId. Missing entryId is reported by name in an object and by length in an array.
  const Case failure[] = {
      {R"({"entryId":"e","planId":"p","runId":"r","type":"queue_failure"})", ""},
      {R"({"entryId":"e","message":"m","planId":"p","runId":"r","sender_id":"lan-master","type":"queue_aborted"})", ""},
      {R"(["r","p","e"])", ""},
      {R"({"planId":"p","runId":"r"})", "missing field `entryId`"},
      {R"({"entryId":"e","planId":"p","runId":5})", "invalid type: integer `5`, expected a string"},
      {R"(["r","p"])", "invalid length 2, expected struct QueueFailure with 3 elements"},
      {"null", "invalid type: null, expected struct QueueFailure"},
  };
  for (const auto& c : failure) EXPECT_EQ(read_error<QueueFailure>(c.text), c.error) << c.text;

  // Covers the path through the wire twin: index errors say "usize", and the struct errors say
  // "Permit". An index of 2.0 is refused by type and -1 by value, while executeAt takes both 1000
  // and 1000.5.
  const Case permit[] = {
      {R"({"entryId":"e","entryIndex":2,"executeAt":1000.5})", ""},
      {R"(["e",2,1000])", ""},
      {R"({"entryId":"e","entryIndex":2.0,"executeAt":1})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"entryId":"e","entryIndex":-1,"executeAt":1})", "invalid value: integer `-1`, expected usize"},
      {R"({"entryId":"e","entryIndex":2})", "missing field `executeAt`"},
      {R"(["e",2])", "invalid length 2, expected struct Permit with 3 elements"},
      {R"("e")", R"(invalid type: string "e", expected struct Permit)"},
  };
  for (const auto& c : permit) EXPECT_EQ(read_error<Permit>(c.text), c.error) << c.text;

  // The index is the last array element and is not optional, so ["r","p","e"] is too short. The
  // string "3" is not converted to a number.
  const Case transition[] = {
      {R"({"entryId":"e","entryIndex":3,"planId":"p","runId":"r","type":"transition_ready"})", ""},
      {R"(["r","p","e",3])", ""},
      {R"({"entryId":"e","planId":"p","runId":"r"})", "missing field `entryIndex`"},
      {R"(["r","p","e"])", "invalid length 3, expected struct TransitionReady with 4 elements"},
      {R"({"entryId":"e","entryIndex":"3","planId":"p","runId":"r"})", R"(invalid type: string "3", expected usize)"},
  };
  for (const auto& c : transition) EXPECT_EQ(read_error<TransitionReady>(c.text), c.error) << c.text;

  // The transition may be missing, null or cut off the array. When present it must be a complete
  // permit, because an invalid one is not treated as none.
  const Case confirmation[] = {
      {R"({"planId":"p","runId":"r","validUntil":5000})", ""},
      {R"({"planId":"p","runId":"r","validUntil":5000,"transition":null})", ""},
      {R"(["p","r",5000])", ""},
      {R"(["p","r"])", "invalid length 2, expected struct Confirmation with 4 elements"},
      // A permit that does not read refuses the whole confirmation.
      {R"({"planId":"p","runId":"r","validUntil":1,"transition":{"entryId":"e","entryIndex":-1,"executeAt":1}})",
       "invalid value: integer `-1`, expected usize"},
      {"[]", "invalid length 0, expected struct Confirmation with 4 elements"},
      {"true", "invalid type: boolean `true`, expected struct Confirmation"},
  };
  for (const auto& c : confirmation) EXPECT_EQ(read_error<Confirmation>(c.text), c.error) << c.text;

  // The reader checks types, not meaning, so a negative startSeconds passes. A null song is
  // accepted as a value, but a missing "song" key is an error. Occurrence is a u32, so 4294967296
  // is out of range, and unlike the other small records' last optionals, no array element may be
  // left out.
  const Case resource[] = {
      {R"({"trackId":"t","occurrence":1,"startSeconds":-0.5,"song":{},"extra":1})", ""},
      {R"(["t",1,0,null])", ""},
      {R"(["t",1,0])", "invalid length 3, expected struct Resource with 4 elements"},
      {R"(["t",1,0,{},5])", "invalid length 5, expected fewer elements in array"},
      {R"({"trackId":"t","occurrence":1,"startSeconds":0})", "missing field `song`"},
      {R"({"trackId":"t","occurrence":4294967296,"startSeconds":0,"song":{}})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : resource) EXPECT_EQ(read_error<Resource>(c.text), c.error) << c.text;
}

TEST(SmallGroupRecords, ValuesAsRead) {
  auto f = QueueFailure::from_value(parse(R"({"entryId":"e","planId":"p","runId":"r","type":"queue_failure"})"));
  ASSERT_TRUE(f.ok());
  // The braces follow declaration order, runId first, whatever the key order in the text.
  EXPECT_EQ(*f, (QueueFailure{"r", "p", "e"}));

  auto c = json::read<Confirmation>(parse(
      R"({"planId":"p","runId":"r","validUntil":5000,"transition":{"entryId":"e","entryIndex":2,"executeAt":7.5}})"));
  ASSERT_TRUE(c.ok());
  // The nested permit is read through its own Record, so its index arrives here as a plain
  // integer.
  EXPECT_EQ(*c, (Confirmation{"p", "r", 5000.0, Permit{"e", 2, 7.5}}));

  // The largest u64 fits neither int64 nor, exactly, a double, so this fails if the index ever
  // takes either route.
  auto t = json::read<TransitionReady>(parse(R"(["r","p","e",18446744073709551615])"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->entryIndex, std::numeric_limits<std::uint64_t>::max());

  // The read succeeds and yields an empty optional, so there are two layers to check: `none` for
  // the result and `*none` for the permit.
  auto none = json::read<std::optional<Permit>>(parse("null"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// Command arguments arrive as the page protocol parses them: a key given twice keeps its later value and is
// listed. Every group record refuses a member of its own given twice, at any depth; a key it does not know
// may repeat.
template <class T>
std::string read_argument_error(std::string_view text) {
  // Parsing succeeds in spite of a repeated key, which leaves the refusal to the record. With
  // refuse_duplicate_keys these cases would not test the records' own flag.
  auto v = json::parse(text, {.mark_duplicate_keys = true});
  if (!v) return v.error_text();
  auto r = json::read<T>(*v);
  return r ? "" : r.error_text();
}

TEST(SmallGroupRecords, AMemberGivenTwiceIsRefused) {
  struct Case {
    // A plain function pointer lets one table hold cases for different record types, each row
    // naming its own instantiation.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view error;  // "" when the record reads
  };
  // The repeated key "x" is the one row that must read, since Resource has no such member. The
  // entry and transition rows put the duplicate one level down, where the nested record has to
  // find it. Permit and TransitionReady rows show that the check also holds for records read
  // through a twin.
  const Case cases[] = {
      {read_argument_error<Resource>, R"({"trackId":"a","trackId":"b","occurrence":1,"startSeconds":0,"song":{}})",
       "duplicate field `trackId`"},
      {read_argument_error<Resource>, R"({"trackId":"a","occurrence":1,"startSeconds":0,"song":{},"song":{}})",
       "duplicate field `song`"},
      {read_argument_error<Resource>, R"({"trackId":"a","occurrence":1,"startSeconds":0,"song":{},"x":1,"x":2})", ""},
      {read_argument_error<GroupQueuePlan>, R"({"version":1,"id":"p","id":"q","entries":[]})", "duplicate field `id`"},
      {read_argument_error<GroupQueuePlan>,
       R"({"version":1,"id":"p","entries":[{"entryId":"e","trackId":"t","trackId":"u","durationSeconds":1,
           "startSeconds":0,"rate":1,"breakAfterSec":0}]})",
       "duplicate field `trackId`"},
      {read_argument_error<QueueReadyFor>, R"({"planId":"p","entryId":"e","entryId":"f"})",
       "duplicate field `entryId`"},
      {read_argument_error<QueueFailure>, R"({"runId":"r","planId":"p","entryId":"e","runId":"s"})",
       "duplicate field `runId`"},
      {read_argument_error<Permit>, R"({"entryId":"e","entryIndex":1,"entryIndex":2,"executeAt":0})",
       "duplicate field `entryIndex`"},
      {read_argument_error<TransitionReady>, R"({"runId":"r","planId":"p","planId":"q","entryId":"e","entryIndex":1})",
       "duplicate field `planId`"},
      {read_argument_error<Confirmation>, R"({"planId":"p","runId":"r","validUntil":1,"validUntil":2})",
       "duplicate field `validUntil`"},
      {read_argument_error<Confirmation>,
       R"({"planId":"p","runId":"r","validUntil":1,"transition":{"entryId":"e","entryIndex":1,"executeAt":0,
           "executeAt":1}})",
       "duplicate field `executeAt`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// ----------------------------------------------------------------------------------------------
// Writers

TEST(GroupQueueWriter, WritesSortedKeysAndLeavesOutUnsetOptionals) {
  // The first entry has no loop start and the second has one of 0.0, so the output must leave the
  // key out once and write it once.
  GroupQueuePlan plan{1,
                      "p",
                      std::nullopt,
                      {{"p:0", "a", 180.0, 0.0, 1.0, 2.5, std::nullopt}, {"p:1", "b", 60.0, 1.0, 1.25, 0.0, 0.0}}};
  Value obj = Value::object();
  plan.serialize(obj);
  // Keys are sorted by name, not in wire order. Doubles keep a fraction, as in 180.0, while the
  // integer version is written as 1.
  EXPECT_EQ(
      json::write(obj),
      R"({"queue":{"entries":[)"
      R"({"breakAfterSec":2.5,"durationSeconds":180.0,"entryId":"p:0","rate":1.0,"startSeconds":0.0,"trackId":"a"},)"
      R"({"breakAfterSec":0.0,"durationSeconds":60.0,"entryId":"p:1","loopStartSeconds":0.0,"rate":1.25,"startSeconds":1.0,"trackId":"b"}],)"
      R"("id":"p","version":1}})");

  // False is a set value, so it must appear in the output, unlike the unset optional above.
  plan.autoAdvance = false;
  plan.entries.clear();
  plan.id = "";
  plan.serialize(obj);  // replaces the member
  // No trace of the two earlier entries may remain, and an empty list is still written as [].
  EXPECT_EQ(json::write(obj), R"({"queue":{"autoAdvance":false,"entries":[],"id":"","version":1}})");
}

TEST(GroupQueueWriter, NonFiniteFloatsBecomeNullAndDoNotReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  // Covers positive infinity, NaN and negative infinity, with finite zeros between them.
  GroupQueuePlan plan{1, "p", true, {{"e", "t", inf, 0.0, std::nan(""), 0.0, -inf}}};
  // Starts as null, not as an object, so this also checks that serialize turns null into one.
  Value obj;
  plan.serialize(obj);
  const Value& entry = obj["queue"]["entries"][0];
  for (const char* key : {"durationSeconds", "rate", "loopStartSeconds"}) {
    // The key has to be there with a null value; leaving it out would change the later error to a
    // missing field.
    ASSERT_TRUE(entry.contains(key)) << key;
    EXPECT_TRUE(entry[key].is_null()) << key;
  }
  auto back = GroupQueuePlan::from_value(obj["queue"]);
  // The required doubles refuse null. The null loop start alone would have read as none.
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error_text(), "invalid type: null, expected f64");

  // A finite plan survives the round trip through text.
  plan.entries[0] = {"e", "t", 180.0, 0.5, 1.5, 3.0, 10.0};
  // Writes into the same object again, so the nulls from the first plan must be gone.
  plan.serialize(obj);
  // Goes through text to cover number formatting as well. The parsed value is a temporary that
  // lives until the end of this statement, after from_value has returned.
  auto again = GroupQueuePlan::from_value(parse(json::write(obj))["queue"]);
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_EQ(*again, plan);
}

TEST(GroupQueueWriter, IntegersStayExact) {
  // The largest u32, to show that the version is written with all its digits.
  GroupQueuePlan plan{4294967295u, "p", std::nullopt, {}};
  Value obj = Value::object();
  plan.serialize(obj);
  write_entry_index_field(obj, 5);
  // The second write replaces the 5, and the "queue" member written before stays. A detour through
  // double would round this number to 18446744073709551616.
  write_entry_index_field(obj, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::write(obj),
            R"({"entryIndex":18446744073709551615,"queue":{"entries":[],"id":"p","version":4294967295}})");

  // The index is written as 3, not 3.0, which the usize reader would refuse. There is no "type"
  // key because the sender adds it.
  EXPECT_EQ(json::write(TransitionReady{"r", "p", "e", 3}.to_value()),
            R"({"entryId":"e","entryIndex":3,"planId":"p","runId":"r"})");
  EXPECT_EQ(json::write(QueueReadyFor{"p", "e", std::nullopt}.serialize_fields()), R"({"entryId":"e","planId":"p"})");
  // As with autoAdvance, false is written and only an unset flag is left out.
  EXPECT_EQ(json::write(QueueReadyFor{"p", "e", false}.serialize_fields()),
            R"({"entryId":"e","planId":"p","queuePrepared":false})");
}

}  // namespace
}  // namespace gw::native_group

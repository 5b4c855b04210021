/*
 * Drives bind_group and unbind_group to completion on a rig's runtime and checks both the returned
 * text and the group state left behind. The fixture first loads a set list into the engine and
 * registers a transport for "ROOM", since a bind needs both. Binding tests compare snapshots taken
 * before and after the call; unbinding tests also compare the exact list of engine calls. Table
 * cases share one rig, so each loop has to put back what a case changed before the next one runs.
 */
#include "native_group/binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native_group/testing/group_messages.h"
#include "native_group/testing/group_rig.h"

namespace gw::native_group {
namespace {

using json::Value;
using namespace native_group::testing;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;

// The plan the engine holds in these tests. Its id "p" is what engine_holds_plan looks for, and
// plans with id "q" stand for a different queue.
const GroupQueuePlan kBoundPlan = make_plan({entry("a", 2), entry("b", 2)}, true, "p");

// Success reads as the empty string, so one comparison covers both outcomes and a failure prints
// its message.
std::string text_of(const Status& s) { return s.ok() ? "" : s.error_text(); }

class Bind : public ::testing::Test {
 protected:
  // Runs before each test. The generation the load returns is kept because bind_group must be
  // given the one the engine holds.
  void SetUp() override {
    auto g = rig.load_setlist(kBoundPlan);
    ASSERT_TRUE(g.ok()) << g.error_text();
    generation = *g;
    rig.group->lock()->transports["lan"] = {"7", "ROOM"};
  }

  // Two results are nested here: the outer one says whether the runtime finished the job, the
  // inner one is the task's own Status. Both failures are flattened into one Status, so a test
  // sees a single text.
  Status bind(std::string code, Value queue, std::vector<Value> songs, std::uint64_t g,
              std::optional<std::vector<Resource>> catalog = std::nullopt) {
    auto outcome = rig.runtime->block_on(
        bind_group(rig.group, std::move(code), std::move(queue), std::move(songs), g, std::move(catalog)));
    if (!outcome.ok()) return err(outcome.error_text());
    return std::move(outcome).value();
  }

  GroupRig rig;
  std::uint64_t generation = 0;
};

// After a refusal there must be no binding and the command sequence must stand where it was,
// whichever check refused.
TEST_F(Bind, RefusesWhatTheEngineOrTheTransportsNoLongerBackAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(GroupRig&)> setup;
    std::string code;
    Value queue;
    std::vector<Value> songs;
    // Turns the loaded generation into the one handed to bind. With g + 1 the request names a set
    // list the engine does not hold.
    std::function<std::uint64_t(std::uint64_t)> generation;
    std::optional<std::vector<Resource>> catalog;
    std::string error;
  };
  const auto same = [](std::uint64_t g) { return g; };
  const Case cases[] = {
      {"a queue that is no plan",
       [](GroupRig&) {},
       "ROOM",
       Value("p"),
       click_songs(kBoundPlan),
       same,
       {},
       "invalid group plan"},
      {"no songs", [](GroupRig&) {}, "ROOM", to_json(kBoundPlan), {}, same, {}, "empty resource plan"},
      {"an invalid catalogue", [](GroupRig&) {}, "ROOM", to_json(kBoundPlan), click_songs(kBoundPlan), same,
       std::vector<Resource>{Resource{}}, "invalid local group catalog"},
      {"another set-list generation",
       [](GroupRig&) {},
       "ROOM",
       to_json(kBoundPlan),
       click_songs(kBoundPlan),
       [](std::uint64_t g) { return g + 1; },
       {},
       "native group registration changed"},
      {"another plan on the engine",
       [](GroupRig&) {},
       "ROOM",
       to_json(make_plan({entry("a", 2), entry("b", 2)}, true, "q")),
       click_songs(make_plan({entry("a", 2), entry("b", 2)}, true, "q")),
       same,
       {},
       "native group registration changed"},
      {"no transport of the code",
       [](GroupRig&) {},
       "OTHER",
       to_json(kBoundPlan),
       click_songs(kBoundPlan),
       same,
       {},
       "native group connection is no longer active"},
      {"no transport at all",
       [](GroupRig& r) { r.group->lock()->transports.clear(); },
       "ROOM",
       to_json(kBoundPlan),
       click_songs(kBoundPlan),
       same,
       {},
       "native group connection is no longer active"},
      {"the engine status fails",
       [](GroupRig& r) { r.engine->fail("status", "no engine"); },
       "ROOM",
       to_json(kBoundPlan),
       click_songs(kBoundPlan),
       same,
       {},
       "no engine"},
  };
  for (const auto& c : cases) {
    c.setup(rig);
    // Taken after the setup, so that only changes made by the bind itself can show up in the
    // comparison.
    const GroupData before = rig.group->snapshot();
    EXPECT_EQ(text_of(bind(c.code, c.queue, c.songs, c.generation(generation), c.catalog)), c.error) << c.name;
    const GroupData after = rig.group->snapshot();
    EXPECT_FALSE(after.binding) << c.name;
    EXPECT_EQ(after.command_sequence, before.command_sequence) << c.name;
    // Undoes the setups. Without this, transports cleared by one case would still be missing in
    // the next, which could then be refused for the wrong reason.
    rig.engine->answer_ok("status");
    rig.group->lock()->transports["lan"] = {"7", "ROOM"};
  }
}

// A successful bind also clears the previous and pending bindings and leaves the command sequence
// alone.
TEST_F(Bind, StoresTheBindingWithTheCommandItsQueueBelongsTo) {
  const Value queue = to_json(kBoundPlan);
  struct Case {
    std::string name;
    std::optional<Value> stored;
    std::optional<std::vector<Resource>> catalog;
    std::optional<std::string> prepared_command_id;
  };
  // This message is filed under "ROOM" as well but carries plan "q", so its command id "s:1" must
  // not end up in the binding.
  Value other_queue = stored_message(group_command(make_plan({entry("x")}, true, "q"), "s:1", 0, 0));
  const Case cases[] = {
      {"no stored message, no catalogue", std::nullopt, std::nullopt, std::nullopt},
      {"an empty catalogue", std::nullopt, std::vector<Resource>{}, std::nullopt},
      {"a stored message of this queue", stored_message(group_command(kBoundPlan, "s:3", 0, 0)), std::nullopt, "s:3"},
      {"a stored message of another queue", other_queue, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends the hold on the group state before snapshot() and bind() need it.
      auto data = rig.group->lock();
      // An earlier case may have left a message here, so it is removed before this case stores its
      // own.
      data->stored_messages.erase("ROOM");
      if (c.stored) data->stored_messages["ROOM"] = *c.stored;
      // Both are filled on purpose. Were they empty from the start, the checks that the bind
      // clears them would prove nothing.
      data->previous_binding = GroupBinding{};
      data->pending_binding = std::pair{std::string("k"), GroupBinding{}};
    }
    const auto sequence = rig.group->snapshot().command_sequence;
    ASSERT_EQ(text_of(bind("ROOM", queue, click_songs(kBoundPlan), generation, c.catalog)), "") << c.name;
    const GroupData after = rig.group->snapshot();
    ASSERT_TRUE(after.binding) << c.name;
    EXPECT_EQ(after.binding->code, "ROOM");
    EXPECT_EQ(after.binding->prepared_generation, generation);
    EXPECT_EQ(after.binding->queue, queue);
    EXPECT_EQ(after.binding->resources, click_songs(kBoundPlan));
    // The plan has the songs "a" and "b", so a missing catalogue and an empty one both end with
    // two records.
    EXPECT_EQ(after.binding->catalog->size(), 2u) << c.name;  // the songs merged in
    EXPECT_EQ(after.binding->prepared_command_id, c.prepared_command_id) << c.name;
    EXPECT_FALSE(after.previous_binding) << c.name;
    EXPECT_FALSE(after.pending_binding) << c.name;
    EXPECT_EQ(after.command_sequence, sequence) << c.name;
  }
}

// Inherits the loaded set list and the transport, so bind_plan succeeds without further
// preparation.
class Unbind : public Bind {
 protected:
  Status unbind() {
    auto outcome = rig.runtime->block_on(unbind_group(rig.group));
    if (!outcome.ok()) return err(outcome.error_text());
    return std::move(outcome).value();
  }
  // A failed ASSERT returns from this helper only; the calling test goes on.
  void bind_plan() { ASSERT_EQ(text_of(bind("ROOM", to_json(kBoundPlan), click_songs(kBoundPlan), generation)), ""); }
  // Asks the engine itself rather than the group state. A failed status counts as not holding the
  // plan.
  bool engine_holds_plan() {
    auto status = rig.engine->run("status");
    return status.ok() && (*status)["planId"] == "p";
  }
};

TEST_F(Unbind, DropsTheStartStateAtOnceAndStopsTheEngineWhenItStillHoldsTheBinding) {
  // Nothing bound: the engine is not asked, the start state is emptied all the same.
  {
    auto data = rig.group->lock();
    data->confirmation_windows["ROOM"].run_id = "s:1";
    data->received_confirmations["lan:7"] = Confirmation{};
    data->scheduled_command = ScheduledCommand{"ROOM", "s:1", Value::object()};
    data->stored_messages["ROOM"] = Value{{"command_id", "s:1"}};
    data->queue_failures["ROOM"] = RecordedQueueFailure{};
  }
  rig.engine->clear_calls();
  EXPECT_EQ(text_of(unbind()), "");
  GroupData after = rig.group->snapshot();
  // Unbinding advances the sequence by one even with nothing bound: 1 after this call, 2 after the
  // next.
  EXPECT_EQ(after.command_sequence, 1u);
  EXPECT_TRUE(after.confirmation_windows.empty());
  EXPECT_TRUE(after.received_confirmations.empty());
  EXPECT_FALSE(after.scheduled_command);
  // The transport, the stored message and the queue failure are not part of the start state and
  // survive.
  EXPECT_EQ(after.transports.size(), 1u);
  EXPECT_EQ(after.stored_messages.size(), 1u);
  EXPECT_EQ(after.queue_failures.size(), 1u);
  EXPECT_TRUE(rig.engine->calls().empty());
  EXPECT_EQ(text_of(unbind()), "");
  EXPECT_EQ(rig.group->snapshot().command_sequence, 2u);

  bind_plan();
  rig.engine->clear_calls();
  EXPECT_EQ(text_of(unbind()), "");
  EXPECT_FALSE(rig.group->snapshot().binding);
  // The exact list also fixes the order: the engine is asked what it holds, then paused, then
  // cancelled.
  EXPECT_EQ(rig.engine->calls(), (std::vector<std::string>{"status", "pause", "cancel"}));
  EXPECT_FALSE(engine_holds_plan());
}

// The binding goes in every case; the engine's answers decide only which calls follow and which
// text comes back.
TEST_F(Unbind, EngineAnswers) {
  struct Case {
    std::string name;
    std::function<void(GroupRig&)> setup;
    std::vector<std::string> calls;
    std::string reply;
  };
  const Case cases[] = {
      {"the engine moved on to another generation",
       [](GroupRig& r) { r.group->lock()->binding->prepared_generation = 999; },
       {"status"},
       ""},
      {"the status fails: stopped anyway",
       [](GroupRig& r) { r.engine->fail("status", "no status"); },
       {"status", "pause", "cancel"},
       ""},
      {"no prepared generation: stopped without asking",
       [](GroupRig& r) { r.group->lock()->binding->prepared_generation.reset(); },
       {"status", "pause", "cancel"},
       ""},
      {"the pause fails: no cancel",
       [](GroupRig& r) { r.engine->fail("pause", "no pause"); },
       {"status", "pause"},
       "no pause"},
      {"the cancel fails",
       [](GroupRig& r) { r.engine->fail("cancel", "no cancel"); },
       {"status", "pause", "cancel"},
       "no cancel"},
  };
  for (const auto& c : cases) {
    // An earlier case may have cancelled the set list, so each one loads it again and binds to the
    // generation that load returned.
    auto g = rig.load_setlist(kBoundPlan);
    ASSERT_TRUE(g.ok()) << g.error_text();
    generation = *g;
    bind_plan();
    // Has to follow bind_plan: some setups edit the stored binding, and a failing status would
    // make the bind itself fail.
    c.setup(rig);
    // Forgets the calls made by loading and binding, leaving those of unbind to compare.
    rig.engine->clear_calls();
    EXPECT_EQ(text_of(unbind()), c.reply) << c.name;
    EXPECT_EQ(rig.engine->calls(), c.calls) << c.name;
    EXPECT_FALSE(rig.group->snapshot().binding) << c.name;  // gone whatever the engine said
    // Lifts the failures this case set, or the next load or bind would run into them.
    for (const char* name : {"status", "pause", "cancel"}) rig.engine->answer_ok(name);
  }
}

}  // namespace
}  // namespace gw::native_group

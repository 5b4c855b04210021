/*
 * Runs received commands through apply_group_command against a test engine and reads back the
 * calls it got, the replies, what the front end was shown and the logged warnings. Most tests bind
 * the group first, deliver a command and wait for rig.quiet() before looking, because the
 * preparation runs as a job of its own. Holding the operation lock keeps such a job from starting,
 * which lets a test examine the state in between. Engine hooks alter an answer or step in at a
 * chosen operation.
 */
#include "native_group/group_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "native_group/testing/group_messages.h"
#include "native_group/testing/group_rig.h"

namespace gw::native_group {
namespace {

using json::Value;
using namespace native_group::testing;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An entry's id is the plan id with its index, so the first entry shows up as "p:0" in the replies
// and failures below.
const GroupQueuePlan kCommandPlan = make_plan({entry("a", 2), entry("b", 2)}, true, "p");
constexpr double kCommandNow = 1'000'000.0;

// What a transport got back: readiness replies and what it showed the front end. The callbacks share the
// record, so a preparation that ends after the test's own variables are gone writes nowhere harmful.
class Received {
 public:
  JsonCallback reporter() {
    // The lambda holds its own shared pointer to the record, and the mutex is needed because
    // replies may come from the job's thread.
    return [d = d_](Value v) {
      std::lock_guard l(d->mu);
      d->ready.push_back(std::move(v));
    };
  }
  JsonCallback sink() {
    return [d = d_](Value v) {
      std::lock_guard l(d->mu);
      d->shown.push_back(std::move(v));
    };
  }
  std::vector<Value> ready() const {
    std::lock_guard l(d_->mu);
    return d_->ready;
  }
  std::vector<Value> shown() const {
    std::lock_guard l(d_->mu);
    return d_->shown;
  }

 private:
  struct Data {
    std::mutex mu;
    std::vector<Value> ready;
    std::vector<Value> shown;
  };
  std::shared_ptr<Data> d_ = std::make_shared<Data>();
};

// A command that stops the transport on `index`: prepared without a timed start.
Value stop_on(const std::string& id, std::uint64_t index = 0) {
  return group_command(kCommandPlan, id, index, kCommandNow, false);
}

// A timed start that needs no confirmation (the plan advances by itself, but the group does not gate it).
Value timed_start(const std::string& id, double execute_at) {
  Value command = group_command(kCommandPlan, id, 0, execute_at, true);
  // Without this the start would count as an automatic transition and, having no confirmed window,
  // be refused by check_command_current.
  command["action"]["confirmationRequired"] = false;
  return command;
}

class Commands : public ::testing::Test {
 public:
  void SetUp() override {
    rig.group->lock()->transports["lan"] = {"7", "ROOM"};
    // Process id and test name keep the folders of tests running side by side apart, so each reads
    // only its own warnings.
    log_dir_ = fs::temp_directory_path() / ("gw-group-command-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(log::configure({.folder = log_dir_, .console = nullptr}).ok());
  }
  void TearDown() override {
    // Stopped first, since a job still running could write to the log that is about to be reset
    // and deleted.
    rig.stop();
    log::reset();
    fs::remove_all(log_dir_);
  }

  // Loads the plan and binds the room to the generation this gave, so the first status check of a
  // preparation finds a match. The recorded calls are cleared to leave only those of the command
  // under test.
  void bind() {
    auto g = rig.load_setlist(kCommandPlan);
    ASSERT_TRUE(g.ok()) << g.error_text();
    generation = *g;
    ASSERT_TRUE(rig.bind("ROOM", kCommandPlan, generation).ok());
    rig.engine->clear_calls();
  }

  void deliver(Value message, Received& to, std::string kind = "lan", std::string endpoint = "7") {
    // The action is copied before the message is moved. A message that is no object or has no
    // action passes null.
    Value action = message.is_object() && message.contains("action") ? message["action"] : Value();
    apply_group_command(*rig.group, std::move(kind), std::move(endpoint), std::move(message), std::move(action),
                        to.reporter(), to.sink());
  }

  // The preparation warnings logged so far.
  std::vector<std::string> warnings() {
    std::ifstream in(log_dir_ / "gigwarden.log");
    std::vector<std::string> out;
    const std::string prefix = "native group command requires UI preparation: ";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(prefix);
      if (at != std::string::npos) out.push_back(line.substr(at + prefix.size()));
    }
    return out;
  }

  GroupRig rig;
  std::uint64_t generation = 0;
  fs::path log_dir_;
};

TEST_F(Commands, WhatIsNoGroupCommandGoesToTheFrontEndCleaned) {
  // Five ways of not being a group command: another type, no id, an empty id, one of 129 bytes and
  // one that is a number.
  Value transport = stop_on("c:1");
  transport["type"] = "transport";
  Value no_id = stop_on("c:1");
  no_id.erase("command_id");
  Value empty_id = stop_on("");
  Value long_id = stop_on(std::string(129, 'c'));
  Value number_id = stop_on("c:1");
  number_id["command_id"] = 1;
  for (Value message : {transport, no_id, empty_id, long_id, number_id}) {
    message["native_applied"] = 3;
    message["action"]["nativeApplied"] = 3;
    Received got;
    deliver(message, got);
    ASSERT_EQ(got.shown().size(), 1u) << message.dump();
    // The expected result is the same message with only the two marks taken out; everything else
    // must arrive unchanged.
    message.erase("native_applied");
    message["action"].erase("nativeApplied");
    EXPECT_EQ(got.shown()[0], message);
    EXPECT_TRUE(got.ready().empty());
  }
  EXPECT_EQ(rig.group->snapshot().command_sequence, 0u);
  // A command id of 128 bytes is a group command.
  Received got;
  // The group is not bound here, so the stored message is the sign that the id was accepted.
  deliver(stop_on(std::string(128, 'c')), got);
  EXPECT_EQ(rig.group->snapshot().stored_messages.count("ROOM"), 1u);
}

TEST_F(Commands, RefusedOrUnboundCommandsAreNotPrepared) {
  struct Case {
    std::string name;
    std::function<void(GroupData&)> setup;
    Value message;
    std::string endpoint;
    std::vector<Value> ready;
    std::vector<std::string> shown_types;
    bool stored;  // the command became the room's stored message
  };
  // An automatic start: its plan advances by itself and it has not been exempted from
  // confirmation.
  const Value start = group_command(kCommandPlan, "c:2", 0, kCommandNow + 1000);
  const Value aborted_start = [&] {
    Value m = json::Value::object();
    m["type"] = "queue_aborted";
    return m;
  }();
  // The last two cases differ only in the command. Both are stored, but the automatic run is
  // answered "not ready" and shown as an abort, while the stop is shown as it came and gets no
  // reply.
  const Case cases[] = {
      {"over a closed LAN operation", [](GroupData&) {}, start, "6", {}, {}, false},
      {"the run of the recorded failure",
       [](GroupData& d) { d.queue_failures["ROOM"] = RecordedQueueFailure{{"c:2", "p", "p:1"}, {}}; },
       start,
       "7",
       {not_ready_reply()},
       {},
       false},
      {"refused by the room's log",
       [](GroupData& d) { d.cancelled_starts["ROOM"].admit("c:5", Value::object()); },
       start,
       "7",
       {},
       {},
       false},
      {"unbound, an automatic run", [](GroupData&) {}, start, "7", {not_ready_reply()}, {"queue_aborted"}, true},
      {"unbound, a stop", [](GroupData&) {}, stop_on("c:2"), "7", {}, {"command"}, true},
  };
  for (const auto& c : cases) {
    {
      auto data = rig.group->lock();
      *data = GroupData{};
      // Put back after the reset, or each case would fail on its connection before reaching its
      // own reason.
      data->transports["lan"] = {"7", "ROOM"};
      c.setup(*data);
    }
    Received got;
    deliver(c.message, got, "lan", c.endpoint);
    EXPECT_EQ(got.ready(), c.ready) << c.name;
    std::vector<std::string> types;
    for (const auto& s : got.shown()) types.push_back(s.value("type", ""));
    EXPECT_EQ(types, c.shown_types) << c.name;
    const GroupData after = rig.group->snapshot();
    EXPECT_EQ(after.stored_messages.count("ROOM"), c.stored ? 1u : 0u) << c.name;
    // Neither a refused nor an unbound command may leave a pending entry, since no preparation
    // would ever complete it.
    EXPECT_TRUE(after.pending_commands.empty()) << c.name;
  }
  // The recorded failure of an aborted unbound run is kept; a failed run's record stays too.
  EXPECT_EQ(rig.group->snapshot().queue_failures.size(), 0u);  // a stop records nothing
}

// The master's page applies its own stops and announcements as it sends them and hands the engine its set
// list itself. After a queue failure the binding has no prepared generation, so a preparation here would
// reload the song under that hand-over, which the engine then refuses (the song it holds has changed).
TEST_F(Commands, TheMastersOwnCommandIsLeftToItsPage) {
  // The LAN endpoint "7" is read as operation number 7, so this makes the first connection the
  // master's own; "room" does the same for the socket.
  rig.lan->set_hosted(7);
  rig.live->set_leading("room");
  auto hand_over = [&] {
    return rig.engine->run("setlist", {{"songs", click_songs(kCommandPlan)}, {"applyCurrent", false}});
  };
  int n = 0;
  for (const auto& [kind, endpoint] : {std::pair{"lan", "7"}, std::pair{"ws", "room"}}) {
    rig.group->lock()->transports[kind] = {endpoint, "ROOM"};
    bind();
    rig.group->lock()->binding->prepared_generation.reset();  // as a recorded queue failure leaves it
    std::optional<Result<Value>> handed;
    // Slips the page's hand-over in right after the real load, the moment at which a preparation
    // here would get in its way.
    rig.engine->set_hook("load", [&](Value argument, const TestEngine::Real& real) {
      auto loaded = real(std::move(argument));
      handed = hand_over();  // the page's hand-over, come while the song is being loaded
      return loaded;
    });
    Received got;
    deliver(stop_on("m:" + std::to_string(++n)), got, kind, endpoint);
    ASSERT_TRUE(rig.quiet());
    // The hook refers to variables of this loop pass and must be gone before they are.
    rig.engine->set_hook("load", {});
    // The expected course: nothing was loaded here, so the hook never ran and the hand-over is
    // made now.
    if (!handed) handed = hand_over();
    EXPECT_TRUE(handed->ok()) << kind << ": " << handed->error_text();
    ASSERT_EQ(got.shown().size(), 1u) << kind;
    // native_applied would mean that the command was prepared here and not left to the page.
    EXPECT_FALSE(got.shown()[0].contains("native_applied")) << kind;
    EXPECT_TRUE(got.ready().empty()) << kind;
  }
  // A queued play comes back to the master's page through the channel, and a stop that withdraws a start
  // comes from the session or the group: both are prepared here.
  Value withdrawal = stop_on("m:11");
  withdrawal["action"]["cancelledStart"] = "m:10";
  // The same LAN connection as above, yet both commands are prepared: one starts playback, the
  // other carries cancelledStart.
  for (const Value& command : {timed_start("m:9", kCommandNow + 1000), withdrawal}) {
    bind();
    Received got;
    deliver(command, got, "lan", "7");
    ASSERT_TRUE(rig.quiet());
    ASSERT_EQ(got.shown().size(), 1u) << command.dump();
    EXPECT_TRUE(got.shown()[0].contains("native_applied")) << command.dump();
  }
}

TEST_F(Commands, RepeatsJoinTheRunningPreparationAndShareItsReply) {
  bind();
  Received first, repeats[4], late;
  {
    auto busy = rig.group->lock_operations();  // the preparation waits for this
    deliver(stop_on("c:1"), first);
    for (auto& r : repeats) deliver(stop_on("c:1"), r);
    const GroupData data = rig.group->snapshot();
    EXPECT_EQ(data.command_sequence, 1u);
    // The first delivery and three repeats. The fifth delivery finds the list full.
    EXPECT_EQ(data.pending_commands.at("c:1").reporters.size(), 4u);
  }
  ASSERT_TRUE(rig.quiet());
  ASSERT_EQ(first.ready().size(), 1u);
  EXPECT_EQ(first.ready()[0]["ready"], true);
  // The first three repeats receive the very reply of the first delivery.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(repeats[i].ready(), first.ready()) << i;
  EXPECT_TRUE(repeats[3].ready().empty());  // a fifth waiter is dropped
  ASSERT_EQ(first.shown().size(), 1u);      // shown once, by the preparation
  for (auto& r : repeats) EXPECT_TRUE(r.shown().empty());

  deliver(stop_on("c:1"), late);  // after the end: the stored reply at once, nothing shown
  EXPECT_EQ(late.ready(), first.ready());
  EXPECT_TRUE(late.shown().empty());

  Received second, stale;
  // A new command raises the sequence, which leaves the entry of "c:1" with an outdated number.
  deliver(stop_on("c:2"), second);
  ASSERT_TRUE(rig.quiet());
  deliver(stop_on("c:1"), stale);  // superseded since its preparation began
  EXPECT_TRUE(stale.ready().empty());
  EXPECT_TRUE(stale.shown().empty());
}

TEST_F(Commands, AtMost128CommandsAreRemembered) {
  bind();
  // 129 commands in a row, and one more record for the repeat of the first.
  std::vector<Received> got(130);
  {
    auto busy = rig.group->lock_operations();
    // Ids without a number: the room's log admits them in any order.
    for (int i = 0; i < 129; ++i) deliver(stop_on("run-" + std::to_string(i + 1)), got[i]);
    const GroupData data = rig.group->snapshot();
    EXPECT_EQ(data.pending_commands.size(), 128u);
    // The 129th entry pushed out the oldest, so "run-2" is now at the front.
    EXPECT_EQ(data.pending_command_order.front(), "run-2");
    EXPECT_EQ(data.pending_commands.count("run-1"), 0u);
  }
  ASSERT_TRUE(rig.quiet());  // all but the latest find themselves superseded
  EXPECT_TRUE(got[0].ready().empty());
  EXPECT_EQ(got[128].ready().size(), 1u);
  const auto sequence = rig.group->snapshot().command_sequence;
  deliver(stop_on("run-1"), got[129]);  // forgotten: prepared again as a new command
  // A remembered command would not have raised the sequence; the increase shows that "run-1" was
  // taken as new.
  EXPECT_EQ(rig.group->snapshot().command_sequence, sequence + 1);
}

TEST_F(Commands, OnlyAPlayingCommandWithAnInstantAheadIsScheduled) {
  bind();
  struct Case {
    std::string name;
    Value message;
    bool scheduled;
  };
  // The text "soon" is no number, so the command counts as having no instant.
  Value no_instant = timed_start("c:4", 0);
  no_instant["action"]["executeAt"] = "soon";
  const Case cases[] = {
      {"2 s ahead", timed_start("c:1", kCommandNow + 2000), true},
      {"already past", timed_start("c:2", kCommandNow - 1), false},
      {"stopped", stop_on("c:3"), false},
      {"without an instant", no_instant, false},
  };
  // Held through all cases, so no preparation can change the state between a delivery and the look
  // at it.
  auto busy = rig.group->lock_operations();
  for (const auto& c : cases) {
    // An older schedule is planted each time, so that a command which does not schedule must be
    // seen to clear it and not merely to leave the field alone.
    rig.group->lock()->scheduled_command = ScheduledCommand{"ROOM", "old", Value::object()};
    Received got;
    deliver(c.message, got);
    const auto scheduled = rig.group->snapshot().scheduled_command;
    EXPECT_EQ(scheduled.has_value(), c.scheduled) << c.name;
    if (scheduled) EXPECT_EQ(scheduled->command_id, c.message["command_id"].get<std::string>()) << c.name;
  }
}

TEST_F(Commands, APreparationBringsTheEngineIntoTheGroupsStateAndAnswersReady) {
  bind();
  Received got;
  deliver(stop_on("c:1"), got);
  ASSERT_TRUE(rig.quiet());
  // No "load" appears, because binding left the engine on this very song. The first "status"
  // checks the registration, and the last is the single poll that finds the set list ready.
  EXPECT_EQ(rig.engine->calls(), (std::vector<std::string>{"status", "pause", "clock", "cancel", "plan", "rate", "seek",
                                                           "setlist", "status"}));
  ASSERT_EQ(got.ready().size(), 1u);
  EXPECT_EQ(json::write(got.ready()[0]),
            R"({"ready":true,"readyFor":{"entryId":"p:0","planId":"p","queuePrepared":true},"type":"ready"})");
  const GroupData data = rig.group->snapshot();
  ASSERT_TRUE(data.binding);
  ASSERT_TRUE(data.binding->prepared_generation);
  // The preparation hands over the set list again, which gives a newer generation than the one
  // from binding.
  EXPECT_GT(*data.binding->prepared_generation, generation);
  EXPECT_EQ(data.binding->prepared_command_id, "c:1");
  ASSERT_EQ(got.shown().size(), 1u);
  EXPECT_EQ(got.shown()[0]["native_applied"], *data.binding->prepared_generation);
  EXPECT_EQ(got.shown()[0]["command_id"], "c:1");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Commands, ATimedStartIsScheduledAtTheAgreedInstantOnTheEngineClock) {
  bind();
  std::vector<Value> clocks;
  Value play_at;
  // The real answers pass through and are recorded, so the scheduled instant can be compared with
  // what the preparation itself read.
  rig.engine->set_hook("clock", [&](Value a, const TestEngine::Real& real) {
    auto answer = real(std::move(a));
    if (answer) clocks.push_back(*answer);
    return answer;
  });
  // The fake device layer has no output to play on; the real refusal is the JACK test's.
  rig.engine->set_hook("playAt", [&](Value a, const TestEngine::Real&) -> Result<Value> {
    play_at = std::move(a);
    return Value();
  });
  Received got;
  deliver(timed_start("c:1", kCommandNow + 3000), got);
  ASSERT_TRUE(rig.quiet());
  ASSERT_EQ(got.ready().size(), 1u);
  EXPECT_EQ(got.ready()[0]["ready"], true);
  // One reading for the clock offset and one just before scheduling.
  ASSERT_EQ(clocks.size(), 2u);
  const auto calls = rig.engine->calls();
  // The last status is the readiness poll; the second clock reading and playAt follow it directly.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"status", "clock", "playAt"}));
  // Native time stood still, so the engine clock offset is the first reading minus it.
  EXPECT_NEAR(play_at["deadlineMs"].get<double>(), clocks[0]["nowMs"].get<double>() + 3000, 1e-6);
  // The generation comes from the second reading, the deadline above from the first.
  EXPECT_EQ(play_at["generation"], clocks[1]["generation"]);
  EXPECT_EQ(play_at["seconds"], 0.0);
  EXPECT_TRUE(play_at["outputLatencyMs"].is_null());
}

TEST_F(Commands, AFailedPreparationStopsTheEngineDropsTheBindingAndAnswersNotReady) {
  struct Case {
    std::string name;
    std::function<void(Commands&)> setup;
    Value message;
    std::string error;
    bool engine_stopped;  // pause and cancel at the end
  };
  // Builds a setup that lets the real operation run and then alters its answer, so the engine
  // itself stays in a regular state.
  const auto replace = [](std::string op, std::function<void(Value&)> change) {
    return [op, change](Commands& t) {
      t.rig.engine->set_hook(op, [change](Value a, const TestEngine::Real& real) -> Result<Value> {
        auto answer = real(std::move(a));
        if (answer) change(*answer);
        return answer;
      });
    };
  };
  Value late = timed_start("c:1", kCommandNow + 3000);
  late["action"]["startNotAfter"] = kCommandNow - 1;
  Value in_time = timed_start("c:1", kCommandNow + 3000);
  // Exactly the present instant, the last value that still allows a start; kCommandNow - 1 above
  // is just past it.
  in_time["action"]["startNotAfter"] = kCommandNow;
  const Case cases[] = {
      {"the engine moved on since binding", [](Commands& t) { ASSERT_TRUE(t.rig.load_setlist(kCommandPlan).ok()); },
       stop_on("c:1"), "native resource registration expired", false},
      {"an engine step fails", [](Commands& t) { t.rig.engine->fail("seek", "seek broke"); }, stop_on("c:1"),
       "seek broke", true},
      {"no engine clock", replace("clock", [](Value& v) { v.erase("nowMs"); }), stop_on("c:1"), "missing native clock",
       true},
      {"no set-list generation", replace("setlist", [](Value& v) { v["generation"] = -1; }), stop_on("c:1"),
       "missing native registration", true},
      {"the set list fails while preparing", replace("status", [](Value& v) { v["setlistError"] = "bad bank"; }),
       stop_on("c:1"), "native audio preparation failed", true},
      {"another set list while preparing",
       [](Commands& t) {
         auto n = std::make_shared<std::atomic<int>>(0);
         t.rig.engine->set_hook("status", [n](Value a, const TestEngine::Real& real) -> Result<Value> {
           auto answer = real(std::move(a));
           // The first status must stay as it is, or the run would already end with the expired
           // registration. Only the polls after the hand-over see another generation.
           if (answer && ++*n > 1) (*answer)["generation"] = 1'000'000;
           return answer;
         });
       },
       stop_on("c:1"), "native registration changed during preparation", true},
      {"the start may no longer begin", [](Commands&) {}, late,
       "native group start deadline expired during preparation", true},
      {"a start due exactly now still begins",
       [](Commands& t) {
         // Failing in playAt with a text of its own proves that the start got past both time
         // checks.
         t.rig.engine->set_hook("playAt", [](Value, const TestEngine::Real&) -> Result<Value> { return err("stop"); });
       },
       in_time, "stop", true},
  };
  int command = 0;
  for (const auto& c : cases) {
    // Bound anew for each case, because the failure of the one before has dropped the binding.
    bind();
    c.setup(*this);
    rig.engine->clear_calls();
    Received got;
    Value message = c.message;
    // A repeated id would be treated as a repeat of the earlier case and never be prepared.
    message["command_id"] = "c:" + std::to_string(++command);  // each case a new command
    deliver(message, got);
    ASSERT_TRUE(rig.quiet()) << c.name;
    EXPECT_EQ(got.ready(), std::vector<Value>{not_ready_reply()}) << c.name;
    ASSERT_FALSE(warnings().empty()) << c.name;
    EXPECT_EQ(warnings().back(), c.error) << c.name;
    EXPECT_FALSE(rig.group->snapshot().binding) << c.name;
    const auto calls = rig.engine->calls();
    // Only the last two calls count, since a pause and a cancel also occur early in a regular run.
    // The size is tested first to keep the index in range.
    const bool stopped = calls.size() >= 2 && calls[calls.size() - 2] == "pause" && calls.back() == "cancel";
    EXPECT_EQ(stopped, c.engine_stopped) << c.name;
    ASSERT_EQ(got.shown().size(), 1u) << c.name;
    EXPECT_FALSE(got.shown()[0].contains("native_applied")) << c.name;
    // Takes back both ways in which a case may have changed an operation: a set failure and a
    // hook.
    for (const char* op : {"seek", "clock", "setlist", "status", "playAt"}) {
      rig.engine->answer_ok(op);
      rig.engine->set_hook(op, nullptr);
    }
  }
}

TEST_F(Commands, ASupersededPreparationLeavesEverythingToTheNewerWork) {
  bind();
  // Raises the sequence from inside the engine step, so the check that follows the pause is the
  // first to notice.
  rig.engine->set_hook("pause", [this](Value a, const TestEngine::Real& real) {
    ++rig.group->lock()->command_sequence;  // newer group work meanwhile
    return real(std::move(a));
  });
  Received got;
  deliver(stop_on("c:1"), got);
  ASSERT_TRUE(rig.quiet());
  // Nothing follows the pause. A failed run would have added a pause and a cancel, but this one
  // was overtaken and leaves the engine alone.
  EXPECT_EQ(rig.engine->calls(), (std::vector<std::string>{"status", "pause"}));
  EXPECT_TRUE(got.ready().empty());
  EXPECT_TRUE(got.shown().empty());
  // The binding survives as well, for the newer work to use.
  EXPECT_TRUE(rig.group->snapshot().binding);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Commands, AnAutomaticTransitionWithoutItsWindowFailsAndAbortsTheQueue) {
  bind();
  Received got;
  deliver(group_command(kCommandPlan, "c:1", 0, kCommandNow + 3000), got);  // reached without the gate
  ASSERT_TRUE(rig.quiet());
  // The sequence still matches and only the window is missing. The text is that of an overtaken
  // command, but the run is handled as a failure, with a warning, a reply and an abort.
  EXPECT_EQ(warnings(), std::vector<std::string>{"native group command superseded"});
  EXPECT_EQ(got.ready(), std::vector<Value>{not_ready_reply()});
  ASSERT_EQ(got.shown().size(), 1u);
  EXPECT_EQ(got.shown()[0]["type"], "queue_aborted");
  EXPECT_EQ(got.shown()[0]["entryId"], "p:0");
  // The failure is recorded for the room, so a later delivery of the same run is answered "not
  // ready" at once.
  EXPECT_EQ(rig.group->snapshot().queue_failures.at("ROOM").failure, (QueueFailure{"c:1", "p", "p:0"}));
}

TEST_F(Commands, APresetPreparationMayTakeThirtySecondsAndNoMore) {
  bind();
  auto n = std::make_shared<std::atomic<int>>(0);
  rig.engine->set_hook("status", [n](Value a, const TestEngine::Real& real) -> Result<Value> {
    auto answer = real(std::move(a));
    // The first status belongs to the registration check; from the second on every poll reports
    // that the engine is still preparing.
    if (answer && ++*n > 1) (*answer)["preparing"] = true;
    return answer;
  });
  Received got;
  deliver(stop_on("c:1"), got);
  // Waiting for the job to sleep before moving the clock ensures that each advance wakes exactly
  // one poll.
  ASSERT_TRUE(rig.sleeping());  // the first poll found it preparing
  rig.clock->advance(30s - 20ms);
  ASSERT_TRUE(rig.sleeping());  // the next poll, 20 ms short of 30 s
  rig.clock->advance(20ms);
  ASSERT_TRUE(rig.sleeping());  // exactly 30 s since the set list: still waiting
  EXPECT_TRUE(got.ready().empty());
  // Now 30.02 s have passed. The polls at 29.98 s and 30.00 s were not over the limit, and this is
  // the first one that is.
  rig.clock->advance(20ms);
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(warnings(), std::vector<std::string>{"native preset preparation timed out"});
}

}  // namespace
}  // namespace gw::native_group

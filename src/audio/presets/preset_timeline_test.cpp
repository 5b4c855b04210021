#include "audio/presets/preset_timeline.h"

#include <gtest/gtest.h>

#include "audio/presets/testing/preset_test_rig.h"

namespace gw::audio {
namespace {

using namespace std::chrono_literals;
using namespace preset_testing;

// Each case gets its own rig and one scheduled list, and its steps then act on that same running
// worker. What a step expects therefore depends on the steps before it, and steps cannot be
// reordered or dropped on their own.
TEST(PresetTimeline, RunsPrepareAndSwitchEachBlockAtItsTimes) {
  using Act = std::function<void(Rig&)>;
  // Moves the position without telling the worker of a jump, as normal playback would. The
  // position then stays put, so a request's recorded time is the value set here, not the block's
  // own time.
  const auto pos = [](double s) -> Act { return [s](Rig& t) { t.at(s); }; };
  // Goes through the transport's seek instead of setting the position, which is what makes the
  // worker choose the block in force anew.
  const auto seek_to = [](double s) -> Act { return [s](Rig& t) { seek(t.st(), s); }; };
  // The wrap comes once the worker has taken the wrap-ahead preparation's answer; an answer still awaited at the
  // wrap has its own case.
  const auto wrap_to = [](double s) -> Act {
    return [s](Rig& t) {
      t.await_connection();
      t.wrap(s);
    };
  };
  // The position reaches `at`, and the wrap comes while the preparation asked for there is still unanswered.
  const auto wrap_before_answer = [](double at, double s) -> Act {
    return [at, s](Rig& t) {
      t.before_answer("prepare", [&t, s] { t.wrap(s); });
      t.at(at);
    };
  };
  const std::string notice(kPresetErrorPrefix);
  // Filled by position in the braces below, so a step that expects a notice must also give its
  // MIDI list, even an empty one.
  struct Step {
    Act act;
    Lines requests;  // everything the stand-in received so far, "command@song seconds"
    // Cumulative like the requests: every message sent to the pedal since the rig was built, in
    // order.
    std::vector<Bytes> midi = {};
    std::string warning = "";
    // The digits are preparing, pending and failed; the default expects a start that nothing holds
    // back and nothing has failed.
    std::string flags = "000";
  };
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    StandInConfig config;
    std::string blocks;
    bool replay_current;
    bool loop;
    std::vector<Step> steps;
  };
  // A control change on channel 0 for controller 7 with value 0, which arrives at the port as the
  // bytes B0 07 00.
  const std::string mute = R"([{"portName":"Pedal","messages":[{"kind":"cc","channel":0,"controller":7,"value":0}]}])";
  // Shared by the failure and delay cases: the gap between the blocks shows that trouble with the
  // first leaves the second working. Stepping straight from 1 to 3 skips the second prepare time,
  // 2.5, so that preparation and its switch are both recorded at 3.0.
  const std::string two_programs =
      R"([{"atSec":1,"prepareAtSec":0.5,"route":{"kind":"mixloft","targetId":"default","program":1,"ccs":[]},"mute":[]},)"
      R"({"atSec":3,"prepareAtSec":2.5,"route":{"kind":"mixloft","targetId":"default","program":2,"ccs":[]},"mute":[]}])";
  // In the case without replay, position 1 lies in the block at 0, which counts as done, so the
  // first request is the preparation at 4. Seeking to 0.5 prepares and switches the block at 0
  // again, late but at once. Moving to 4.2 prepares the second block anew, because the seek
  // discarded its earlier preparation, and 5 switches it.
  const Case cases[] = {
      {"prepared at its prepare time, switched at its time, controls only at their time",
       {},
       {},
       R"([{"atSec":2,"prepareAtSec":1,"route":{"kind":"mixloft","targetId":"default","program":5,"ccs":[]},"mute":)" +
           mute +
           R"(},{"atSec":4,"prepareAtSec":3,"route":{"kind":"mixloft","targetId":"guitar","ccs":[{"cc":7,"value":100}]},"mute":[]}])",
       true,
       false,
       {{pos(0.5), {}},
        {pos(1), {"prepare@1.0"}},
        {pos(1.5), {"prepare@1.0"}},
        {pos(2), {"prepare@1.0", "activate@2.0"}, {{0xB0, 7, 0}}},
        {pos(3.5), {"prepare@1.0", "activate@2.0"}, {{0xB0, 7, 0}}},
        {pos(4), {"prepare@1.0", "activate@2.0", "control@4.0"}, {{0xB0, 7, 0}}}}},
      {"without replay the block in force counts as done; a seek goes back to it",
       {},
       {},
       R"([{"atSec":0,"prepareAtSec":0,"route":{"kind":"mixloft","targetId":"default","program":3,"ccs":[]},"mute":[]},)"
       R"({"atSec":5,"prepareAtSec":4,"route":{"kind":"mixloft","targetId":"default","program":4,"ccs":[]},"mute":[]}])",
       false,
       false,
       {{pos(1), {}},
        {pos(4), {"prepare@4.0"}},
        {seek_to(0.5), {"prepare@4.0", "prepare@0.5", "activate@0.5"}},
        {pos(4.2), {"prepare@4.0", "prepare@0.5", "activate@0.5", "prepare@4.2"}},
        {pos(5), {"prepare@4.0", "prepare@0.5", "activate@0.5", "prepare@4.2", "activate@5.0"}}}},
      {"a MIDI preset goes out at its prepare time; after a jump its restoring messages do",
       {},
       {},
       R"([{"atSec":1,"prepareAtSec":0.5,"route":{"kind":"midi","portName":"Pedal","messages":[{"kind":"pc","channel":0,"program":1}],)"
       R"("restoreMessages":[{"kind":"pc","channel":0,"program":1},{"kind":"cc","channel":0,"controller":7,"value":90}]},"mute":[]},)"
       R"({"atSec":3,"prepareAtSec":2.5,"route":{"kind":"midi","portName":"Pedal","messages":[{"kind":"pc","channel":0,"program":2}],)"
       R"("restoreMessages":[{"kind":"pc","channel":0,"program":2},{"kind":"cc","channel":0,"controller":7,"value":80}]},"mute":[]}])",
       true,
       false,
       {{pos(0.2), {}},
        {pos(0.5), {}, {{0xC0, 1}, {0xB0, 7, 90}}},
        {pos(2.5), {}, {{0xC0, 1}, {0xB0, 7, 90}, {0xC0, 2}}},
        {seek_to(1.2), {}, {{0xC0, 1}, {0xB0, 7, 90}, {0xC0, 2}, {0xC0, 1}, {0xB0, 7, 90}}}}},
      {"the loop-start block is prepared before the wrap and switched at the wrap without a second preparation",
       {},
       {},
       R"([{"atSec":0,"prepareAtSec":0,"route":{"kind":"mixloft","targetId":"default","program":1,"ccs":[]},"mute":[]},)"
       R"({"atSec":2,"prepareAtSec":1.5,"repeatPrepareLeadSec":1,"route":{"kind":"mixloft","targetId":"default","program":2,"ccs":[]},"mute":[]},)"
       R"({"atSec":6,"prepareAtSec":5,"route":{"kind":"mixloft","targetId":"default","program":3,"ccs":[]},"mute":[]}])",
       true,
       true,
       {{pos(0), {"prepare@0.0", "activate@0.0"}},
        {pos(1.5), {"prepare@0.0", "activate@0.0", "prepare@1.5"}},
        {pos(2), {"prepare@0.0", "activate@0.0", "prepare@1.5", "activate@2.0"}},
        {pos(6), {"prepare@0.0", "activate@0.0", "prepare@1.5", "activate@2.0", "prepare@6.0", "activate@6.0"}},
        {pos(8.5), {"prepare@0.0", "activate@0.0", "prepare@1.5", "activate@2.0", "prepare@6.0", "activate@6.0"}},
        {pos(9),
         {"prepare@0.0", "activate@0.0", "prepare@1.5", "activate@2.0", "prepare@6.0", "activate@6.0", "prepare@9.0"}},
        {wrap_to(0.1),
         {"prepare@0.0", "activate@0.0", "prepare@1.5", "activate@2.0", "prepare@6.0", "activate@6.0", "prepare@9.0",
          "activate@2.1"}}}},
      {"a wrap-ahead preparation still unanswered at the wrap is made again where the loop lands, then switched",
       {},
       {},
       R"([{"atSec":0,"prepareAtSec":0,"route":{"kind":"mixloft","targetId":"default","program":1,"ccs":[]},"mute":[]},)"
       R"({"atSec":2,"prepareAtSec":1.5,"repeatPrepareLeadSec":1,"route":{"kind":"mixloft","targetId":"default","program":2,"ccs":[]},"mute":[]}])",
       true,
       true,
       {{pos(0), {"prepare@0.0", "activate@0.0"}},
        {pos(1.5), {"prepare@0.0", "activate@0.0", "prepare@1.5"}},
        {pos(2), {"prepare@0.0", "activate@0.0", "prepare@1.5", "activate@2.0"}},
        {wrap_before_answer(9, 0.1),
         {"prepare@0.0", "activate@0.0", "prepare@1.5", "activate@2.0", "prepare@9.0", "prepare@2.1",
          "activate@2.1"}}}},
      {"a failed preparation leaves a notice and the next block switches and clears it",
       {{.command = "prepare", .kind = FaultKind::Reject, .text = "target offline", .times = 1}},
       {},
       two_programs,
       true,
       false,
       {{pos(0.5), {"prepare@0.5"}, {}, notice + "target offline"},
        {pos(1), {"prepare@0.5"}, {}, notice + "target offline"},
        {pos(2.5), {"prepare@0.5", "prepare@2.5"}, {}, notice + "target offline"},
        {pos(3), {"prepare@0.5", "prepare@2.5", "activate@3.0"}}}},
      {"a companion restarted between preparation and switch refuses the switch; the song goes on",
       {{.command = "activate", .kind = FaultKind::Restart, .times = 1}},
       {},
       two_programs,
       true,
       false,
       {{pos(0.5), {"prepare@0.5"}},
        {pos(1), {"prepare@0.5", "activate@1.0"}, {}, notice + "Mixloft did not activate the scheduled preset"},
        {pos(3), {"prepare@0.5", "activate@1.0", "prepare@3.0", "activate@3.0"}}}},
      {"a slow asynchronous preparation switches as soon as it ends after its time",
       {{.command = "prepare", .kind = FaultKind::Pending, .polls = 20, .times = 1}},
       {},
       two_programs,
       true,
       false,
       {{pos(0.5), {"prepare@0.5"}}, {pos(1.5), {"prepare@0.5", "activate@1.5"}}}},
      {"the initial bank is loaded, then its slot switched, while stopped",
       {},
       {},
       R"([{"oneShot":true,"bank":{"id":"song-bank","slots":[{"slot":0,"targetId":"default","program":1,"ccs":[]}],"initialSlot":0},)"
       R"("atSec":0,"prepareAtSec":0,"route":{"kind":"none"},"mute":[]}])",
       true,
       false,
       {{pos(0), {"status@0.0", "loadBank@0.0", "status@0.0", "activateBankSlot@0.0"}}}},
      {"a failed initial bank blocks the start and ends the worker",
       {{.command = "loadBank", .kind = FaultKind::Reject, .text = "no such bank", .times = 1}},
       {},
       R"([{"oneShot":true,"bank":{"id":"song-bank","slots":[{"slot":0,"targetId":"default","program":1,"ccs":[]}],"initialSlot":0},)"
       R"("atSec":0,"prepareAtSec":0,"route":{"kind":"none"},"mute":[]}])",
       true,
       false,
       {{pos(0), {"status@0.0", "loadBank@0.0"}, {}, notice + "no such bank", "001"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine, companion and port for each case, so no request, notice or used-up fault
    // carries over into the next one.
    Rig t;
    StandInConfig config = c.config;
    config.faults = c.faults;
    // Preparations are answered at once: a jump while one is still being polled cancels it, and whether it is
    // still polled when a step jumps depends on the machine's load. The slow case polls through its fault.
    std::erase(config.capabilities, "asyncPreparation");
    t.start(std::move(config));
    // The plan, the playing state and the position are all set before scheduling, because the
    // worker starts inside that call and would otherwise act on a half-arranged song.
    if (c.loop) t.looping(2, 10);
    // The initial bank case runs stopped; every other one plays.
    testing::arrange(t.st()).playing(c.name.find("stopped") == std::string::npos).position(0);
    // A refused list ends the whole test here, since no worker would be running for the steps.
    ASSERT_TRUE(t.schedule(c.blocks, c.replay_current).ok());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      step.act(t);
      const auto warning = [&] { return t.st().setlist.warning.read().value_or(""); };
      // All four are polled together because they do not change at the same moment: a rejected
      // preparation is recorded on arrival, while its notice can only follow the answer. Running
      // out of time is not reported here; the separate checks below then show which value is off.
      const auto settled = [&] {
        return t.recorded() == step.requests && t.ports->sent(t.pedal) == step.midi && warning() == step.warning &&
               flags(t.st()) == step.flags;
      };
      wait_for(settled);
      std::this_thread::sleep_for(20ms);  // room for a request that should not come
      EXPECT_EQ(t.recorded(), step.requests);
      EXPECT_EQ(t.ports->sent(t.pedal), step.midi);
      EXPECT_EQ(warning(), step.warning);
      // The notice must also reach the status snapshot, not just the setlist field it is stored
      // in.
      EXPECT_EQ(status_snapshot(t.st()).warning.value_or(""), step.warning);
      EXPECT_EQ(flags(t.st()), step.flags);
    }
    // Unloading ends the worker; nothing more reaches the companion.
    t.engine->unload();
    std::this_thread::sleep_for(20ms);
    // The last step's list already holds the full history, so a single late request would make
    // this differ.
    EXPECT_EQ(t.recorded(), c.steps.back().requests);
  }
}

// Calls the validator directly, with no engine or worker. Each row pairs a JSON list with the
// expected error text, and a row meant to be refused should hold one fault, or else it depends on
// the order of the checks.
TEST(PresetTimeline, ValidationNamesTheFirstFault) {
  // Supplies a route and mute list that pass validation, so that only the given members decide the
  // outcome. They follow a comma and so must not be empty.
  const auto block = [](std::string members) { return R"({"route":{"kind":"none"},"mute":[],)" + members + "}"; };
  // For rows that test the route itself, which `block` could not take because it already writes
  // one.
  const auto routed = [](std::string route) {
    return R"([{"atSec":1,"prepareAtSec":0,"mute":[],"route":)" + route + "}]";
  };
  // The `one_shot` switch lets the same bank be accepted in one row and refused in the next,
  // showing that a bank is allowed only on a one-shot block.
  const auto bank = [&](std::string bank_json, bool one_shot = true) {
    return "[" +
           block(std::string(R"("oneShot":)") + (one_shot ? "true" : "false") +
                 R"(,"atSec":0,"prepareAtSec":0,"bank":)" + bank_json) +
           "]";
  };
  // Each entry has an empty port name, which alone gives the mute error in the last row. The 33
  // together give the position error instead, so their count is checked before their contents.
  std::string mutes;
  for (int i = 0; i < 33; ++i) mutes += std::string(i ? "," : "") + R"({"portName":"","messages":[]})";
  std::string many = "[";
  // One block more than `kMaxPresetBlocks` (512). Their times rise from 0 to 512, so the order and
  // range of the times give no other reason to refuse the list.
  for (int i = 0; i < 513; ++i) {
    many += (i ? "," : "") + block(fmt::format(R"("atSec":{},"prepareAtSec":0)", i));
  }
  many += "]";
  const std::string ok;
  // Several rows sit on either side of a limit: a repeat lead of 20 passes and 20.001 fails, and
  // programs 0 and 129 fail. Two blocks at the same time fail, so times must strictly rise,
  // whereas a prepare time equal to the block's own time passes. A controller value of 200 is
  // accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + block(R"("atSec":1,"prepareAtSec":1)") + "," +
           block(R"("atSec":2,"prepareAtSec":2,"repeatPrepareLeadSec":20)") + "]",
       ok},
      {"[" + block(R"("atSec":1,"prepareAtSec":0)") + "," + block(R"("atSec":1,"prepareAtSec":0)") + "]",
       "invalid preset timeline position"},
      {"[" + block(R"("atSec":1,"prepareAtSec":1.5)") + "]", "invalid preset timeline position"},
      {"[" + block(R"("atSec":1,"prepareAtSec":0,"repeatPrepareLeadSec":20.001)") + "]",
       "invalid preset timeline position"},
      {"[" + block(R"("atSec":86401,"prepareAtSec":0)") + "]", "invalid preset timeline position"},
      {R"([{"atSec":1,"prepareAtSec":0,"route":{"kind":"none"},"mute":[)" + mutes + "]}]",
       "invalid preset timeline position"},
      {many, "preset timeline is too large"},
      {bank(R"({"id":"b","slots":[{"slot":0,"targetId":"t","program":1,"ccs":[]}]})"), ok},
      {bank(R"({"id":"b","slots":[{"slot":0,"targetId":"t","program":1,"ccs":[]}]})", false),
       "invalid scheduled pedalboard bank"},
      {bank(
           R"({"id":"b","slots":[{"slot":0,"targetId":"t","program":1,"ccs":[]},{"slot":0,"targetId":"t","program":1,"ccs":[]}]})"),
       "invalid scheduled pedalboard bank"},
      {bank(
           R"({"id":"b","slots":[{"slot":0,"targetId":"t","program":1,"ccs":[]},{"slot":1,"targetId":"t","program":1,"ccs":[]}],"initialSlot":2})"),
       "invalid scheduled pedalboard bank"},
      {"[" + block(R"("oneShot":true,"atSec":0,"prepareAtSec":0)") + "," + block(R"("atSec":1,"prepareAtSec":0)") + "]",
       "pedalboard initialization must be a single block"},
      {routed(R"({"kind":"mixloft","targetId":"t","ccs":[{"cc":1,"value":200}]})"), ok},
      {routed(R"({"kind":"mixloft","targetId":"t","program":0,"ccs":[]})"), "invalid scheduled Mixloft command"},
      {routed(R"({"kind":"mixloft","targetId":"t","program":129,"ccs":[]})"), "invalid scheduled Mixloft command"},
      {routed(R"({"kind":"midi","portName":"","messages":[],"restoreMessages":[]})"), "invalid scheduled MIDI preset"},
      {R"([{"atSec":1,"prepareAtSec":0,"route":{"kind":"none"},"mute":[{"portName":"","messages":[]}]}])",
       "invalid scheduled mute command"},
  };
  for (const auto& [text, expected] : cases) {
    // The texts must still deserialize, because `blocks` reports an unreadable block as a failure
    // of its own and leaves it out of the list.
    const Status outcome = validate_preset_timeline(blocks(text));
    // The text is cut for the failure message because the oversized list would flood it.
    EXPECT_EQ(outcome.ok() ? "" : outcome.error_text(), expected) << text.substr(0, 200);
  }
}

TEST(PresetTimeline, SchedulingEndsThePreviousTimelineAndSetsTheStartGate) {
  Rig t;
  // Lies at 100 while the position stays at the start, so its preparation does not fall due and
  // the gate flags hold still for the checks. Its route needs no companion, which is why the rig
  // is not started.
  const std::string one_shot = R"([{"oneShot":true,"atSec":100,"prepareAtSec":100,"route":{"kind":"none"},"mute":[]}])";
  // Leftovers of an earlier song, which scheduling must clear: the failed digit is 0 and the
  // notice gone right after the call.
  testing::arrange(t.st()).warning("old notice").pedalboard_failed(true);
  const uint64_t before = t.engine->preset_timeline_generation->load();
  ASSERT_TRUE(t.schedule(one_shot, true).ok());
  // Read without waiting, because a start of playback may follow immediately and must already find
  // the gate set.
  EXPECT_EQ(flags(t.st()), "110");
  EXPECT_EQ(t.st().setlist.warning.read(), std::nullopt);

  // A refused list still ends the running one and clears the gate.
  EXPECT_EQ(t.schedule(R"([{"atSec":-1,"prepareAtSec":0,"route":{"kind":"none"},"mute":[]}])", true).error_text(),
            "invalid preset timeline position");
  EXPECT_EQ(flags(t.st()), "000");
  ASSERT_TRUE(t.schedule("[]", true).ok());
  EXPECT_EQ(flags(t.st()), "000");
  // One step for each of the three calls, the accepted, the refused and the empty list alike. That
  // change of generation is how a running worker learns that it has been replaced.
  EXPECT_EQ(t.engine->preset_timeline_generation->load(), before + 3);
}

// The bank the warm-up staged for this song becomes the resident one when the song's first block is prepared,
// and its slot is switched at the block's time; a companion that restarted meanwhile fails the song's start.
TEST(PresetTimeline, WarmedBankIsAdoptedAtTheSongChange) {
  const std::string notice(kPresetErrorPrefix);
  struct Case {
    std::string name;
    bool restart;
    Lines requests;
    std::string flags;
    std::string warning;
  };
  // Adoption happens between two status requests, and the slot is switched last. After a restart
  // the first status request is also the last: nothing is adopted or switched, and the start is
  // marked as failed.
  const Case cases[] = {
      {"staged bank adopted, then its slot switched",
       false,
       {"status@0.0", "adoptStagedBank@0.0", "status@0.0", "activateBankSlot@0.0"},
       "000",
       ""},
      {"a restarted companion", true, {"status@0.0"}, "001", notice + "Mixloft restarted after bank warmup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.start();
    // Stages the bank over the same core the worker will use, standing in for the warm-up. The
    // reply is kept because its revision goes into the block below.
    auto staged = t.core->request_prepared(json::Value::parse(
        R"({"bankId":"next","command":"stageBank","leaseId":"lease-w","slots":[{"ccs":[],"program":4,"slot":1,"targetId":"default"}]})"));
    ASSERT_TRUE(staged.is_reply());
    t.standin->clear_requests();
    {
      std::lock_guard lock(t.mu);
      t.requests.clear();
    }
    // Added only now because it fires once, on the next status request. Any earlier and the status
    // query in the rig's own start would have used it up before the worker ran.
    if (c.restart) t.standin->add_fault({.command = "status", .kind = FaultKind::Restart, .times = 1});
    std::vector<ScheduledPresetBlock> list =
        blocks(R"([{"atSec":0,"prepareAtSec":0,"route":{"kind":"mixloft","targetId":"default","ccs":[]},"mute":[]}])");
    // Bank, lease, revision and slot repeat what was staged above and must change together with
    // it. With `resident` false the bank still has to be adopted before its slot can be switched.
    list[0].warmed_bank = ab_host::WarmedPedalboardBank{.bank_id = "next",
                                                        .lease_id = "lease-w",
                                                        .instance_id = "standin-1",
                                                        .revision = staged.reply().stagedBankRevision,
                                                        .slot = 1,
                                                        .resident = false};
    ASSERT_TRUE(schedule_preset_timeline(t.connections, *t.engine, std::move(list), true).ok());
    wait_for([&] { return t.recorded() == c.requests && flags(t.st()) == c.flags; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t.recorded(), c.requests);
    EXPECT_EQ(flags(t.st()), c.flags);
    EXPECT_EQ(t.st().setlist.warning.read().value_or(""), c.warning);
    // Asks the companion itself, since the recorded requests only show that adoption and switch
    // were requested, not that they took effect.
    if (!c.restart) EXPECT_EQ(t.standin->resident_bank(), "next");
    if (!c.restart) EXPECT_EQ(t.standin->active_bank_slot(), 1);
  }
}

}  // namespace
}  // namespace gw::audio

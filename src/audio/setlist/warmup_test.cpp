#include "audio/setlist/warmup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/presets/testing/preset_test_rig.h"

namespace gw::audio::setlist {
namespace {

using preset_testing::Fault;
using preset_testing::FaultKind;
using preset_testing::Rig;

// The route is "none", so whatever is warmed must come from the bank itself. Initial slot 1
// differs from the 0 given to a bank built from a route, which shows that the explicit value is
// carried through.
constexpr std::string_view kBankBlock = R"([{"oneShot": true, "atSec": 0, "prepareAtSec": 0, "mute": [],
    "route": {"kind": "none"},
    "bank": {"id": "bank-b", "initialSlot": 1,
             "slots": [{"slot": 1, "targetId": "guitar", "program": 5, "ccs": []}]}}])";

// Leaves out preparationStatus, so the expected lists hold just the commands the warm-up asks for
// by name, in the order sent.
std::vector<std::string> commands(const Rig& rig) {
  std::vector<std::string> out;
  for (const std::string& c : rig.standin->commands()) {
    if (c != "preparationStatus") out.push_back(c);
  }
  return out;
}

// No value gives a plan without blocks, which is a different case from a first block at 0.
CompiledPerformancePlan plan_from(std::optional<double> first_block) {
  CompiledPerformancePlan plan;
  if (first_block) plan.blocks.push_back(CompiledPlanBlock{.seconds = *first_block});
  return plan;
}

TEST(NextSongWarmup, OnlyAnOpeningCompanionPresetIsWarmed) {
  const auto route = [](double at) {
    // std::to_string writes six decimals, so 2.0011 arrives as 2.001100 and stays distinct from
    // 2.001.
    return preset_testing::blocks(R"([{"atSec": )" + std::to_string(at) +
                                  R"(, "prepareAtSec": 0, "mute": [], "route": {"kind": "mixloft", "targetId": "guitar",
                                  "program": 3, "ccs": [{"cc": 7, "value": 100}]}}])");
  };
  struct Case {
    const char* name;
    std::vector<ScheduledPresetBlock> presets;
    std::optional<double> first_block;
    bool warmed;
  };
  // The first four cases bracket the tolerance from both sides: against a block at 2.0, 2.001 is
  // accepted and 2.0011 is not, and the same margin applies from 0 when the plan has no blocks.
  const Case cases[] = {
      {"at the first block's start", route(2.001), 2.0, true},
      {"after it", route(2.0011), 2.0, false},
      {"no plan blocks", route(0.001), std::nullopt, true},
      {"no plan blocks, later", route(0.0011), std::nullopt, false},
      {"no presets", {}, 0.0, false},
      {"a MIDI preset", preset_testing::blocks(R"([{"atSec": 0, "prepareAtSec": 0, "mute": [],
           "route": {"kind": "midi", "portName": "Pedal", "messages": [], "restoreMessages": []}}])"),
       0.0, false},
      {"a companion route without a program", preset_testing::blocks(R"([{"atSec": 0, "prepareAtSec": 0, "mute": [],
           "route": {"kind": "mixloft", "targetId": "guitar", "ccs": []}}])"),
       0.0, false},
      {"a bank", preset_testing::blocks(kBankBlock), 0.0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opening_bank(c.presets, plan_from(c.first_block)).has_value(), c.warmed) << c.name;
  }

  // Equal input must give an equal id, since a resident bank is recognised by comparing ids; one
  // control value changed by 1 must give another.
  const std::string id = initial_bank_id("guitar", 3, {{7, 100}});
  EXPECT_EQ(id, initial_bank_id("guitar", 3, {{7, 100}}));
  EXPECT_NE(id, initial_bank_id("guitar", 3, {{7, 101}}));
  EXPECT_TRUE(id.starts_with("native-initial-")) << id;
  // The prefix has 15 characters and a SHA-256 in hex has 64.
  EXPECT_EQ(id.size(), 15u + 64u);
  // Ties the two functions together: the bank built from the route must carry the id computed
  // directly from the same target, program and controls.
  const std::optional<WarmupBank> bank = opening_bank(route(0.0), plan_from(0.0));
  ASSERT_TRUE(bank.has_value());
  EXPECT_EQ(bank->id, id) << "the route's preset text is what is hashed";
  EXPECT_EQ(bank->initial_slot, 0);
}

// Failures found by the probe end after "status", while failures after stageBank must also show
// discardStagedBank. The staged case shows no discard, because the lease is still held when the
// commands are compared.
TEST(NextSongWarmup, OutcomesAgainstTheCompanion) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    WarmupOutcome::Kind kind;
    std::string failure;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"staged", [](Rig&) {}, WarmupOutcome::Kind::Staged, "", {"status", "stageBank"}},
      {"already resident",
       [](Rig& rig) {
         // Loads the same bank the ordinary way, so the probe reports bank-b as resident.
         EXPECT_TRUE(rig.core
                         ->request_prepared(json::parse(R"({"command": "loadBank", "bankId": "bank-b",
             "slots": [{"slot": 1, "targetId": "guitar", "program": 5, "ccs": []}]})")
                                                .value())
                         .is_reply());
         // Drops the loadBank just sent from the log, which would otherwise appear in the compared
         // commands.
         rig.standin->clear_requests();
       },
       WarmupOutcome::Kind::Resident,
       "",
       {"status"}},
      {"an old companion",
       [](Rig& rig) { rig.standin->set_protocol_version(2); },
       WarmupOutcome::Kind::Failed,
       std::string(kWarmupUpdateText),
       {"status"}},
      {"no staged banks",
       [](Rig& rig) { rig.standin->set_capabilities({"asyncPreparation"}); },
       WarmupOutcome::Kind::Failed,
       std::string(kWarmupUpdateText),
       {"status"}},
      {"staging not confirmed",
       [](Rig& rig) {
         // The reply is a success but carries no staged bank, lease or revision, so it is the
         // confirmation check that fails and not the request.
         rig.standin->add_fault({.command = "stageBank", .kind = FaultKind::Raw, .text = R"({"ok":true})"});
       },
       WarmupOutcome::Kind::Failed,
       std::string(kStageNotConfirmedText),
       {"status", "stageBank", "discardStagedBank"}},
      {"no free instances in time",
       [](Rig& rig) {
         rig.standin->add_fault(
             {.command = "stageBank", .kind = FaultKind::Raw, .text = R"({"ok":true,"retryable":true})"});
       },
       WarmupOutcome::Kind::Failed,
       std::string(kNoFreeInstancesText),
       {"status", "stageBank", "discardStagedBank"}},
  };
  for (const Case& c : cases) {
    // A new rig for each case keeps faults, capabilities and loaded banks from leaking into the
    // next one.
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.standin);
    c.arrange(rig);
    std::vector<ScheduledPresetBlock> presets = preset_testing::blocks(kBankBlock);
    // A retryable reply past the deadline ends the warm-up at once.
    const WarmupSettings settings{.retry_pause = std::chrono::milliseconds(50),
                                  .deadline = std::chrono::milliseconds(0)};
    // The empty check stands for a warm-up that is wanted throughout; the staging loop has to test
    // for it before calling it.
    WarmupOutcome outcome = prepare_next_song_pedalboard(rig.core, presets, plan_from(0.0), {"keys"}, {}, settings);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.failure, c.failure) << c.name;
    EXPECT_EQ(commands(rig), c.sent) << c.name;
    const auto& warmed = presets.front().warmed_bank;
    EXPECT_EQ(warmed.has_value(), c.kind == WarmupOutcome::Kind::Staged || c.kind == WarmupOutcome::Kind::Resident)
        << c.name;
    // Cases that failed have no mark to inspect and end here.
    if (!warmed) continue;
    EXPECT_EQ(warmed->bank_id, "bank-b");
    EXPECT_EQ(warmed->instance_id, "standin-1");
    EXPECT_EQ(warmed->slot, 1);
    EXPECT_NE(warmed->revision, 0u);
    EXPECT_EQ(warmed->resident, c.kind == WarmupOutcome::Kind::Resident) << c.name;
    // A resident bank was not staged by this warm-up, so there is no lease to give back and the
    // release must be empty.
    EXPECT_EQ(static_cast<bool>(outcome.release), !warmed->resident) << c.name;
    if (c.kind == WarmupOutcome::Kind::Staged) {
      json::Value stage;
      // Reads the request as it was sent, to show that the lease in the mark is the one the
      // companion received.
      for (const std::string& line : rig.standin->requests()) {
        json::Value request = json::parse(line).value();
        if (request["command"] == "stageBank") stage = std::move(request);
      }
      EXPECT_EQ(stage["leaseId"], warmed->lease_id);
      EXPECT_EQ(stage["protectedTargets"], json::Value::array({"keys"}));
      EXPECT_EQ(rig.standin->staged_bank(), "bank-b@" + warmed->lease_id);
      outcome.release();
      EXPECT_FALSE(rig.standin->staged_bank().has_value()) << "the release gives the lease back";
    }
  }
}

TEST(NextSongWarmup, LeasesCountUpAndAWarmupNoLongerWantedGivesItsLeaseBack) {
  // Takes the digits after the last dash, past the process id and the time.
  const auto counter = [](const std::string& lease) { return std::stoull(lease.substr(lease.rfind('-') + 1)); };
  const std::string first = next_lease_id();
  EXPECT_TRUE(first.starts_with(std::to_string(::getpid()) + "-")) << first;
  // Exactly one more, which holds while nothing else in the process draws a lease between the two
  // calls.
  EXPECT_EQ(counter(next_lease_id()), counter(first) + 1);

  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.standin);
  // With this answer the loop would go on until the deadline, so the end has to come from the
  // check below.
  rig.standin->add_fault({.command = "stageBank", .kind = FaultKind::Raw, .text = R"({"ok":true,"retryable":true})"});
  std::vector<ScheduledPresetBlock> presets = preset_testing::blocks(kBankBlock);
  // No longer wanted once the first attempt reached the companion: it keeps answering "try again".
  const ab_host::StillCurrent current = [&rig] {
    const std::vector<std::string> sent = rig.standin->commands();
    return std::find(sent.begin(), sent.end(), "stageBank") == sent.end();
  };
  // The default settings allow a minute, far longer than the single attempt needed here.
  WarmupOutcome outcome = prepare_next_song_pedalboard(rig.core, presets, plan_from(0.0), {}, current);
  // Being no longer wanted is not a failure: no text is reported and the block stays unmarked.
  EXPECT_EQ(outcome.kind, WarmupOutcome::Kind::Nothing);
  EXPECT_FALSE(presets.front().warmed_bank.has_value());
  // Looks at the last command alone, so the test holds whether the request or the loop's own check
  // notices the change first.
  EXPECT_EQ(commands(rig).back(), "discardStagedBank");
}

}  // namespace
}  // namespace gw::audio::setlist

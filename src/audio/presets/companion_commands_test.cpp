/*
 * Runs the preset and bank commands against a simulated companion and checks three effects of
 * each: the returned outcome, the exact request lines that `standin` recorded, and the pedalboard
 * flags left in the engine state. The fixture loads a song into an engine and hands its state to a
 * gate, which the commands use to compare the expected song entry and to report readiness or
 * failure. Tests usually clear the recorded requests and set the flags to waiting before a
 * command, because both persist between calls. Requests are compared as text, so key order and
 * number formatting matter.
 */
#include <gtest/gtest.h>

#include "ab_host/banks.h"
#include "ab_host/presets.h"
#include "ab_host/testing/ab_host_test_support.h"
#include "audio/devices/fake_layer.h"
#include "audio/engine/compiled_plan.h"
#include "audio/facade/audio_engine.h"
#include "audio/presets/pedalboard_gate.h"
#include "audio/testing/engine_state_builder.h"

namespace gw::ab_host {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

// Serves both as the request sent in `SetUp` and as the expected text of the status probe that
// some commands send first.
constexpr std::string_view kStatus = R"({"command":"status"})";

// Folds a result into one string, so a table row can hold either "ok" or the exact error text.
std::string outcome(const Result<AbHostResponse>& r) { return r ? "ok" : r.error_text(); }

// The companion's bridge as the commands use it, with an engine whose song and pedalboard flags tests set.
class Commands : public CompanionTest {
 protected:
  void SetUp() override {
    load("song-a");
    // Known capabilities, so that the requests below are exactly the commands' own.
    ASSERT_TRUE(request(kStatus).ok());
    // Drops the status request made just above; otherwise it would head every list of recorded
    // requests.
    standin->clear_requests();
  }

  // Replaces the current plan and turns set list mode on exactly when an index is given. Without
  // an index just the active flag is cleared; no index is written.
  void load(std::string track, std::optional<std::uint32_t> setlist_index = std::nullopt) {
    auto plan = std::make_shared<audio::CompiledPerformancePlan>();
    plan->track_id = std::move(track);
    auto arranged = audio::testing::arrange(st()).plan(std::move(plan)).setlist_active(setlist_index.has_value());
    if (setlist_index) arranged.setlist_index(*setlist_index);
  }

  // A start that waits for the pedalboard.
  void waiting() {
    // Clears an earlier failure as well, so a case starts from "waiting" whatever the previous one
    // reported.
    audio::testing::arrange(st()).pedalboard_pending(true).pedalboard_preparing(true).pedalboard_failed(false);
  }
  // "waiting", "ready" or "failed".
  std::string pedalboard() {
    // Failure outranks pending: with both flags set the answer is "failed". "ready" means that
    // neither is set; the preparing flag is not consulted.
    const auto& s = st().setlist;
    if (s.pedalboard_pending.load() && !s.pedalboard_failed.load()) return "waiting";
    return s.pedalboard_failed.load() ? "failed" : "ready";
  }

  audio::EngineState& st() { return *engine->state; }

  // The fake layer is given an empty host list, so these tests need no audio device.
  std::shared_ptr<audio::AudioEngine> engine = audio::AudioEngine::start(
      {}, {.sweep_temp_files = false,
           .device_layer = std::make_shared<audio::devices::FakeDeviceLayer>(std::vector<audio::devices::FakeHost>{})});
  // Must stay declared after `engine`: members are initialised in declaration order, and this
  // initialiser reads `engine->state`.
  audio::EnginePedalboardGate gate{engine->state};
};

// Names no track, so the song check does not apply and outcomes are not reported to the
// pedalboard.
const ExpectedEntry kAnySong{};
// Matches song-a outside a set list. Once a set list is active the missing index makes it a
// mismatch.
const ExpectedEntry kSongA{"song-a", std::nullopt};

TEST_P(Commands, PresetCommandsCountOnlyForTheSongEntryTheyWereMadeFor) {
  using Run = std::function<Result<AbHostResponse>(const ExpectedEntry&)>;
  // Wraps three different signatures into one, so each entry case runs against every command.
  const std::pair<std::string, Run> commands[] = {
      {"prepare", [&](const ExpectedEntry& e) { return prepare(*core, gate, "default", 3, {}, e); }},
      {"control", [&](const ExpectedEntry& e) { return control(*core, gate, "default", {{7, 1}}, e); }},
      {"activate", [&](const ExpectedEntry& e) { return activate(*core, gate, "default", 0, e); }},
  };
  struct Case {
    std::optional<std::uint32_t> setlist_index;
    ExpectedEntry expected;
    bool current;
  };
  const std::string changed(kSongChangedText);
  // The first column is what the engine has loaded, the second what the command was made for. With
  // index 2 active, {"song-a", 3} is refused although the track matches, and "Song-a" is refused
  // because case counts.
  const Case cases[] = {
      {std::nullopt, {std::nullopt, 9}, true},  // no track: never superseded, whatever the index says
      {std::nullopt, {"song-b", std::nullopt}, false},
      {std::nullopt, {"song-a", 9}, true},  // the index counts only in a set list
      {2, {"song-a", std::nullopt}, false},
      {2, {"song-a", 3}, false},
      {2, {"song-a", 2}, true},
      {2, {"Song-a", 2}, false},
  };
  for (const auto& [name, run] : commands) {
    for (const Case& c : cases) {
      load("song-a", c.setlist_index);
      // Set again for each case, since an accepted control or activation would leave the flags
      // changed for the next one.
      waiting();
      standin->clear_requests();
      const auto done = run(c.expected);
      const std::string label = name + " " + c.expected.track_id.value_or("-");
      EXPECT_EQ(done.ok() ? "ok" : done.error_text(), c.current ? "ok" : changed) << label;
      // A superseded command must send nothing at all, so the entry has to be checked before the
      // first request.
      EXPECT_EQ(standin->requests().empty(), !c.current) << label;
      // Without a track nothing is reported; for another entry the report changes nothing.
      if (!c.expected.track_id || !c.current) EXPECT_EQ(pedalboard(), "waiting") << label;
    }
  }
}

TEST_P(Commands, PresetOutcomesReleaseOrBlockAWaitingStart) {
  struct Case {
    std::string name;
    std::function<Result<AbHostResponse>()> run;
    std::optional<Fault> fault;
    std::string result;
    std::string pedalboard;
  };
  const auto prep = [&] { return prepare(*core, gate, "default", 3, {}, kSongA); };
  const auto ctl = [&] { return control(*core, gate, "default", {}, kSongA); };
  const auto act = [&](std::uint64_t generation) {
    // `generation` is captured by value because the returned function runs after `act` has
    // returned; a reference to the parameter would dangle.
    return [&, generation] { return activate(*core, gate, "default", generation, kSongA); };
  };
  // Row order matters, as all rows share one companion: activating generation 1 relies on the
  // first row having prepared it. The result and the flags are separate: a reply with "prepared"
  // false is still returned as "ok" yet blocks the start, and a successful prepare leaves it
  // waiting, because readiness comes with control or activate.
  const Case cases[] = {
      {"prepared", prep, std::nullopt, "ok", "waiting"},
      {"not prepared", prep,
       Fault{.command = "prepare", .kind = FaultKind::Raw, .text = R"({"ok":true,"prepared":false})"}, "ok", "failed"},
      {"prepare refused", prep, Fault{.command = "prepare", .kind = FaultKind::Reject, .text = "Rig offline"},
       "Rig offline", "failed"},
      {"control", ctl, std::nullopt, "ok", "ready"},
      {"control refused", ctl, Fault{.command = "control", .kind = FaultKind::Reject}, std::string(kRejectedText),
       "failed"},
      {"activated", act(1), std::nullopt, "ok", "ready"},  // the generation the first prepare got
      {"not activated", act(77), std::nullopt, "ok", "failed"},
      {"activate lost", act(1), Fault{.command = "activate", .kind = FaultKind::CloseBefore}, std::string(kClosedText),
       "failed"},
  };
  for (const Case& c : cases) {
    waiting();
    if (c.fault) {
      Fault f = *c.fault;
      // Limits the fault to one request, so it cannot spill into the next row.
      f.times = 1;
      fault(f);
    }
    EXPECT_EQ(outcome(c.run()), c.result) << c.name;
    EXPECT_EQ(pedalboard(), c.pedalboard) << c.name;
  }
}

// Arguments pass through unclamped and unmerged: both entries for cc 7 stay in order, and an empty
// target is sent on for the companion to refuse.
TEST_P(Commands, PresetRequestsCarryTheirArgumentsUnchanged) {
  ASSERT_TRUE(prepare(*core, gate, "guitar", 255, {{7, 1}, {7, 2}, {128, 0}}, kAnySong).ok());
  EXPECT_EQ(outcome(control(*core, gate, "", {}, kAnySong)), "unknown target");
  // This is 2^63 + 5, which fits neither a signed 64-bit integer nor a double exactly, so a
  // conversion through either would change the text checked below.
  EXPECT_EQ(outcome(activate(*core, gate, "guitar", 9223372036854775813ull, kAnySong)), "ok");
  const Lines sent = standin->requests();
  ASSERT_EQ(sent.size(), 6u);  // three polls follow the preparation
  EXPECT_EQ(sent[0],
            R"({"async":true,"ccs":[{"cc":7,"value":1},{"cc":7,"value":2},{"cc":128,"value":0}],"command":"prepare",)"
            R"("program":255,"targetId":"guitar"})");
  // Index 4 because the preparation takes index 0 and its polls take 1 to 3.
  EXPECT_EQ(sent[4], R"({"ccs":[],"command":"control","targetId":""})");
  EXPECT_EQ(sent[5], R"({"command":"activate","generation":9223372036854775813,"targetId":"guitar"})");
}

const std::vector<AbBankSlot> kSlots = {{0, "default", 1, {{7, 100}}}, {7, "guitar", 128, {}}};
// Keys are in alphabetical order at both levels, matching the recorded request text.
constexpr std::string_view kLoad =
    R"({"bankId":"b1","command":"loadBank","slots":[{"ccs":[{"cc":7,"value":100}],"program":1,"slot":0,)"
    R"("targetId":"default"},{"ccs":[],"program":128,"slot":7,"targetId":"guitar"}]})";

// Drops the opening brace and puts "async" in front, where it sorts before "bankId": {"bankId":...
// becomes {"async":true,"bankId":.... The request must have at least one member, or the result
// would end in a stray comma.
std::string marked_async(std::string_view request) { return R"({"async":true,)" + std::string(request.substr(1)); }

TEST_P(Commands, LoadingABankForASongChecksWhatIsResidentFirst) {
  // Without a song: the bank request at once, and whatever the companion answers.
  fault({.command = "loadBank", .kind = FaultKind::Raw, .text = R"({"ok":true,"bankReady":false})", .times = 1});
  // "bankReady" is false here and the outcome is still "ok": without a song the reply is not
  // judged.
  EXPECT_EQ(outcome(load_bank(*core, gate, "b1", kSlots, kAnySong)), "ok");
  EXPECT_EQ(standin->requests(), (Lines{marked_async(kLoad)}));

  // For a song: a bank the companion did not make resident fails and blocks the song's start.
  standin->clear_requests();
  waiting();
  fault({.command = "loadBank",
         .kind = FaultKind::Raw,
         .text = R"({"ok":true,"bankReady":true,"bankId":"B1"})",
         .times = 1});
  // The reply says ready but names "B1" instead of "b1", which is enough to count as not prepared.
  EXPECT_EQ(outcome(load_bank(*core, gate, "b1", kSlots, kSongA)), kBankNotPreparedText);
  EXPECT_EQ(standin->requests(), (Lines{std::string(kStatus), marked_async(kLoad)}));
  EXPECT_EQ(pedalboard(), "failed");

  // A load that works reports nothing: readiness comes with the slot.
  waiting();
  auto loaded = load_bank(*core, gate, "b1", kSlots, kSongA);
  ASSERT_TRUE(loaded.ok()) << loaded.error_text();
  EXPECT_EQ(loaded->bankId, "b1");
  EXPECT_EQ(pedalboard(), "waiting");

  // Already resident: the status reply is the answer and nothing is loaded.
  standin->clear_requests();
  auto resident = load_bank(*core, gate, "b1", kSlots, kSongA);
  ASSERT_TRUE(resident.ok());
  // The host version is a field of the status reply, which shows that this reply was passed back
  // as the result.
  EXPECT_EQ(resident->hostVersion, "stand-in 1");
  EXPECT_EQ(standin->requests(), (Lines{std::string(kStatus)}));

  // Ids are compared byte for byte.
  standin->clear_requests();
  // "b1" is resident at this point, so a comparison ignoring case would stop after the status
  // request and load nothing.
  ASSERT_TRUE(load_bank(*core, gate, "B1", {}, kSongA).ok());
  EXPECT_EQ(standin->commands(),
            (Lines{"status", "loadBank", "preparationStatus", "preparationStatus", "preparationStatus"}));
  EXPECT_EQ(standin->resident_bank(), "B1");

  load("song-b");
  EXPECT_EQ(outcome(load_bank(*core, gate, "b2", kSlots, kSongA)), kSongChangedText);
}

// Without a bank id the slot request goes out at once in its short form. With one, a status probe
// comes first, and a different resident bank ends the command before any activation is sent.
TEST_P(Commands, ASlotIsSwitchedOnlyInTheBankThatIsMeant) {
  ASSERT_TRUE(load_bank(*core, gate, "b1", kSlots, kAnySong).ok());
  standin->clear_requests();

  struct Case {
    std::optional<std::string> bank;
    std::uint8_t slot;
    std::string result;
    Lines sent;
    std::string pedalboard;
  };
  // Slot 9 is not among the loaded slots: the companion's reply still gives "ok", but the
  // pedalboard is marked failed.
  const Case cases[] = {
      {std::nullopt, 7, "ok", {R"({"command":"activateBankSlot","slot":7})"}, "ready"},
      {"b1",
       0,
       "ok",
       {std::string(kStatus), R"({"bankId":"b1","ccs":[],"command":"activateBankSlot","leaseId":null,"slot":0})"},
       "ready"},
      {"b1",
       9,
       "ok",
       {std::string(kStatus), R"({"bankId":"b1","ccs":[],"command":"activateBankSlot","leaseId":null,"slot":9})"},
       "failed"},
      {"B1", 7, std::string(kBankChangedText), {std::string(kStatus)}, "failed"},
  };
  for (const Case& c : cases) {
    standin->clear_requests();
    waiting();
    EXPECT_EQ(outcome(activate_bank_slot(*core, gate, c.slot, c.bank, kSongA)), c.result) << int(c.slot);
    EXPECT_EQ(standin->requests(), c.sent) << int(c.slot);
    EXPECT_EQ(pedalboard(), c.pedalboard) << int(c.slot);
  }
  // The first row switched to slot 7 and the second to 0; neither the unknown slot 9 nor the
  // refused "B1" request moved it afterwards.
  EXPECT_EQ(standin->active_bank_slot(), 0);

  load("song-b");
  waiting();
  EXPECT_EQ(outcome(activate_bank_slot(*core, gate, 0, std::string("b1"), kSongA)), kSongChangedText);
  // A superseded switch leaves the flags alone, so the new song's start is not blocked by the old
  // song's command.
  EXPECT_EQ(pedalboard(), "waiting");
}

TEST_P(Commands, AWarmedBankIsSwitchedOnlyWhileTheCompanionStillHoldsIt) {
  ASSERT_TRUE(load_bank(*core, gate, "b1", kSlots, kAnySong).ok());
  auto seen = status(*core);
  ASSERT_TRUE(seen.ok());
  // Built from a live status reply, so lease, instance and revision all match what the companion
  // holds. The variants below each depart from it.
  const WarmedPedalboardBank resident{"b1", seen->bankLease, seen->instanceId, seen->bankRevision, 0, true};
  WarmedPedalboardBank staged = resident;
  staged.resident = false;
  // Deliberately wrong by 5: a staged bank must be accepted anyway, since its revision is neither
  // compared nor sent.
  staged.revision = resident.revision + 5;
  WarmedPedalboardBank moved = resident;
  moved.revision = resident.revision + 1;
  // Copied from `staged` rather than `resident`, so the altered lease is the sole reason for the
  // refusal.
  WarmedPedalboardBank other_lease = staged;
  other_lease.lease_id += "x";

  const std::string lease = resident.lease_id;
  const std::string revision = std::to_string(resident.revision);
  struct Case {
    std::string name;
    WarmedPedalboardBank warmed;
    std::string result;
    std::string activation;  // the request after the probe; empty: none
  };
  // Only the resident row sends "expectedBankRevision". Both refused rows stop after the status
  // probe, which the empty activation text expresses.
  const Case cases[] = {
      {"resident", resident, "reply",
       R"({"bankId":"b1","ccs":[{"cc":1,"value":2}],"command":"activateBankSlot","expectedBankRevision":)" + revision +
           R"(,"leaseId":")" + lease + R"(","slot":0})"},
      {"staged", staged, "reply",
       R"({"bankId":"b1","ccs":[{"cc":1,"value":2}],"command":"activateBankSlot","leaseId":")" + lease +
           R"(","slot":0})"},
      {"revision moved", moved, std::string(kBankChangedText), ""},
      {"lease changed", other_lease, std::string(kBankChangedText), ""},
  };
  for (const Case& c : cases) {
    standin->clear_requests();
    PreparedOutcome done = activate_bank_slot_checked(*core, "b1", 0, {{1, 2}}, c.warmed, {});
    EXPECT_EQ(done.is_reply() ? "reply" : done.error_text(), c.result) << c.name;
    Lines sent{std::string(kStatus)};
    if (!c.activation.empty()) sent.push_back(c.activation);
    EXPECT_EQ(standin->requests(), sent) << c.name;
  }

  // A companion that restarted has another identity, even with the same bank loaded again.
  fault({.command = "loadBank", .kind = FaultKind::Restart, .times = 1});
  ASSERT_TRUE(load_bank(*core, gate, "b1", kSlots, kAnySong).ok());
  WarmedPedalboardBank same_lease = staged;
  // The lease is refreshed from the restarted companion and a staged revision is not compared,
  // which leaves the old instance id as the cause of the refusal.
  same_lease.lease_id = status(*core)->bankLease;
  EXPECT_EQ(activate_bank_slot_checked(*core, "b1", 0, {}, same_lease, {}).error_text(), kBankChangedText);

  // The last argument is asked whether the switch is still wanted; answering false gives a
  // superseded outcome, distinct from an error.
  EXPECT_TRUE(activate_bank_slot_checked(*core, "b1", 0, {}, std::nullopt, [] { return false; }).is_superseded());
}

TEST_P(Commands, ADiscardedLeaseIsOnlyLoggedWhenItFails) {
  // Shortens the wait, because the discard that stays pending below runs until this deadline
  // expires.
  core = make_core([](CompanionSettings& s) { s.preparation_deadline = milliseconds(800); });
  LogCapture log;
  discard_staged_bank(*core, "");
  // An empty lease is still sent as it is, and it adds no log line.
  EXPECT_EQ(standin->requests(), (Lines{R"({"command":"discardStagedBank","leaseId":""})"}));

  fault({.command = "discardStagedBank", .kind = FaultKind::Pending, .text = "d-1", .polls = -1, .times = 1});
  discard_staged_bank(*core, "lease-9");
  // When the deadline passes, the pending job is cancelled on the companion by its id instead of
  // being left running.
  EXPECT_EQ(standin->cancelled(), (Lines{"d-1"}));

  DeadPort dead;
  AbHostCore gone(quick_settings(dead.port()));
  discard_staged_bank(gone, "lease-9");
  // The timed-out discard logs one line. The unreachable companion logs two: one for the failed
  // command and one for the discard.
  EXPECT_EQ(log.lines(),
            (Lines{"[app_lib::ab_host][WARN] could not discard staged Mixloft bank: Mixloft preparation timed out",
                   "[app_lib::ab_host][WARN] Mixloft command discardStagedBank failed: Mixloft is not running",
                   "[app_lib::ab_host][WARN] could not discard staged Mixloft bank: Mixloft is not running"}));
}

TEST_P(Commands, ADeferredDiscardGivesBackTheLeaseItWasMadeWithOnce) {
  // The closure keeps its lease and sends it on the first call; the second call adds no request.
  StagedBankClosure discard = staged_bank_closure(core, "lease-7");
  discard();
  discard();
  EXPECT_EQ(standin->requests(), (Lines{R"({"command":"discardStagedBank","leaseId":"lease-7"})"}));
}

// Each test runs once per transport, so requests, outcomes and error texts must be the same over
// both.
INSTANTIATE_TEST_SUITE_P(Transports, Commands, ::testing::Values(Transport::Loopback, Transport::InMemory),
                         transport_name);

}  // namespace
}  // namespace gw::ab_host

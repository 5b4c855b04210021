/*
 * Picks the bank a song opens with and gets the companion to hold it before the song change. A
 * status probe decides the path: a bank already resident is adopted as it is, otherwise one lease
 * is drawn and stageBank is repeated under it until it is confirmed, fails, is superseded or runs
 * out of time. Success writes the bank's identity onto the first preset block; a staged bank also
 * comes back with a closure that discards it. Once staging has begun, each exit without success
 * discards the lease first.
 */
#include "audio/setlist/warmup.h"

#include <unistd.h>

#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "audio/engine/setlist_state.h"
#include "audio/presets/preset_timeline.h"
#include "dataio/sha256.h"

namespace gw::audio::setlist {

namespace {

// Atomic, so callers on different threads draw different numbers. It starts at 0 and the first
// lease ends in 1.
std::atomic<std::uint64_t> g_lease_counter{0};

bool lists(const std::vector<std::string>& capabilities, std::string_view name) {
  for (const std::string& c : capabilities) {
    if (c == name) return true;
  }
  return false;
}

}  // namespace

// The controls are part of the hashed text, so changing one value from 100 to 101 yields another
// id and a resident bank with the old value is not mistaken for this one.
std::string initial_bank_id(const std::string& target_id, std::uint8_t program,
                            const std::vector<ab_host::AbControl>& ccs) {
  const std::string text =
      json::write(json::Value{{"ccs", ab_host::controls_to_json(ccs)}, {"program", program}, {"targetId", target_id}});
  dataio::Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return "native-initial-" + hash.finish_hex();
}

std::string next_lease_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A wall clock set before 1970 gives 0 here, since a negative count would bring a second dash
  // into the id. Within one process the counter alone keeps ids apart, even when two calls read
  // the same nanosecond.
  return std::to_string(::getpid()) + "-" + std::to_string(ns > 0 ? ns : 0) + "-" +
         std::to_string(g_lease_counter.fetch_add(1) + 1);
}

std::optional<WarmupBank> opening_bank(const std::vector<ScheduledPresetBlock>& presets,
                                       const CompiledPerformancePlan& plan) {
  if (presets.empty()) return std::nullopt;
  const ScheduledPresetBlock& first = presets.front();
  // A plan without blocks counts as starting at 0. The tolerance is inclusive: a preset exactly at
  // the block's start plus the tolerance still opens the song.
  const double opening = (plan.blocks.empty() ? 0.0 : plan.blocks.front().seconds) + kPresetTolerance;
  if (first.atSec > opening) return std::nullopt;
  // An explicit bank wins over the route and keeps its own id and initial slot, which may be
  // unset.
  if (first.bank) return WarmupBank{first.bank->id, first.bank->slots, first.bank->initialSlot};
  const auto* route = std::get_if<ScheduledPresetRoute::Mixloft>(&first.route.kind);
  if (!route || !route->program) return std::nullopt;
  // A lone route becomes a bank with one slot, numbered 0 and selected at the start, so the
  // staging code handles both forms alike.
  return WarmupBank{
      initial_bank_id(route->targetId, *route->program, route->ccs),
      {ab_host::AbBankSlot{.slot = 0, .targetId = route->targetId, .program = *route->program, .ccs = route->ccs}},
      0};
}

// The returned check owns the scope and with it a share of the engine state, so it may outlive the
// caller. Its loads are separate, not one snapshot.
ab_host::StillCurrent warmup_still_current(WarmupScope scope) {
  return [scope = std::move(scope)] {
    const EngineState& st = *scope.state;
    if (st.setlist.setlist_generation.load() != scope.generation) return false;
    const std::shared_ptr<const CompiledPerformancePlan> plan = st.plan_slot.load();
    if (!plan || plan->track_id != scope.track_id) return false;
    if (st.setlist.setlist_index.load() != scope.entry_index) return false;
    // With a start at 10000 and a margin of 500 this holds up to, but not at, engine time 9500.
    // Without a start instant, time does not end the warm-up.
    return !scope.start_ms || *scope.start_ms > engine_time_ms(st) + scope.margin_ms;
  };
}

WarmupOutcome prepare_next_song_pedalboard(const std::shared_ptr<ab_host::AbHostCore>& companion,
                                           std::vector<ScheduledPresetBlock>& presets,
                                           const CompiledPerformancePlan& plan,
                                           const std::vector<std::string>& protected_targets,
                                           const ab_host::StillCurrent& still_current, const WarmupSettings& settings) {
  using Kind = WarmupOutcome::Kind;
  const auto failed = [](std::string text) { return WarmupOutcome{.kind = Kind::Failed, .failure = std::move(text)}; };
  const std::optional<WarmupBank> bank = opening_bank(presets, plan);
  if (!bank || !companion) return {};
  ab_host::AbHostCore& core = *companion;

  ab_host::PreparedOutcome probe = core.request_prepared(json::Value{{"command", "status"}}, still_current);
  // No lease has been sent yet, so the exits up to the staging loop have nothing to discard.
  if (probe.is_superseded()) return {};
  if (!probe.is_reply()) return failed(probe.error_text());
  const ab_host::AbHostResponse& status = probe.reply();
  // The version must be exactly 3; a higher one is refused as well.
  if (status.protocolVersion != 3 || !lists(status.capabilities, "stagedBanks") ||
      !lists(status.capabilities, "asyncPreparation")) {
    return failed(std::string(kWarmupUpdateText));
  }

  // Refers into the caller's list, which has a first element because a bank was found in it. It is
  // assigned on the two successful paths alone.
  std::optional<ab_host::WarmedPedalboardBank>& warmed = presets.front().warmed_bank;
  if (status.bankReady && status.bankId == bank->id) {
    // Revision 0 means no usable revision, here and in the staging reply.
    if (status.bankRevision == 0) return failed(std::string(kInvalidResidentRevisionText));
    warmed = ab_host::WarmedPedalboardBank{.bank_id = bank->id,
                                           .lease_id = status.bankLease,
                                           .instance_id = status.instanceId,
                                           .revision = status.bankRevision,
                                           .slot = bank->initial_slot,
                                           .resident = true};
    return {.kind = Kind::Resident};
  }

  // Retries share this lease, so one discard covers however many attempts were made.
  const std::string lease = next_lease_id();
  json::Value request = ab_host::build_bank_request(bank->id, bank->slots);
  request["command"] = "stageBank";
  request["leaseId"] = lease;
  json::Value targets = json::Value::array();
  for (const std::string& t : protected_targets) targets.push_back(t);
  request["protectedTargets"] = std::move(targets);
  const auto deadline = std::chrono::steady_clock::now() + settings.deadline;

  // Also used after an error or an unconfirmed reply, because neither proves that the companion
  // holds nothing under the lease.
  const auto give_back = [&](WarmupOutcome outcome) {
    ab_host::discard_staged_bank(core, lease);
    return outcome;
  };
  for (;;) {
    if (still_current && !still_current()) return give_back({});
    ab_host::PreparedOutcome staged = core.request_prepared(request, still_current);
    if (staged.is_superseded()) return give_back({});
    if (!staged.is_reply()) return give_back(failed(staged.error_text()));
    const ab_host::AbHostResponse& r = staged.reply();
    if (r.retryable) {
      // The deadline is looked at after a retryable reply, so even a deadline of 0 sends one
      // stageBank.
      if (std::chrono::steady_clock::now() >= deadline) return give_back(failed(std::string(kNoFreeInstancesText)));
      std::this_thread::sleep_for(settings.retry_pause);
      continue;
    }
    // The reply must name our bank and our lease and come from the instance that answered the
    // probe; otherwise the block would point at a bank the song change cannot rely on.
    if (!r.stagedBankReady || r.stagedBankId != bank->id || r.stagedBankLease != lease || r.stagedBankRevision == 0 ||
        r.instanceId != status.instanceId) {
      return give_back(failed(std::string(kStageNotConfirmedText)));
    }
    warmed = ab_host::WarmedPedalboardBank{.bank_id = bank->id,
                                           .lease_id = lease,
                                           .instance_id = status.instanceId,
                                           .revision = r.stagedBankRevision,
                                           .slot = bank->initial_slot,
                                           .resident = false};
    // Captures the shared pointer, not the local reference, so the core stays alive until the
    // closure is gone.
    return {.kind = Kind::Staged, .release = [companion, lease] { ab_host::discard_staged_bank(*companion, lease); }};
  }
}

}  // namespace gw::audio::setlist

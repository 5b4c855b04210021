/*
 * Turns a list of routes into open outputs and answers with their sample rate, or with a failure
 * text. The request is validated, then takes the configuration lock and an open ticket, and stops
 * playback before it talks to the companion or the output thread. The ticket moves away inside the
 * Release and Configure commands, while a shared reference to the same open stays here for the
 * deadline and for giving up. Failures after the ticket was taken leave through one local helper,
 * which abandons the open and stops the transport.
 */
#include "audio/output/output_config.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "audio/engine/mix_params.h"
#include "audio/engine/output_status.h"
#include "audio/engine/routes.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "base/utf8.h"

namespace gw::audio {

namespace {

constexpr std::string_view kChannelClosedText = "sending on a closed channel";
constexpr uint32_t kMinChannelRate = 8000;
constexpr uint32_t kMaxChannelRate = 384000;

// Unicode's White_Space characters.
constexpr std::string_view kWhiteSpace[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085",
                                            "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                            "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                            "\u2029", "\u202F", "\u205F", "\u3000"};

// Empty, or nothing but white space. Text that is not valid UTF-8 counts as visible.
bool blank(std::string_view text) {
  // Must come before the loop: prefix matching relies on whole characters, and an id with broken
  // bytes is accepted as it is.
  if (!utf8::is_valid(text)) return false;
  while (!text.empty()) {
    // White space can be several bytes long, so whole characters are cut off: "\xe3\x80\x80\t"
    // loses three bytes, then one, and ends empty, hence blank.
    const auto* space = std::find_if(std::begin(kWhiteSpace), std::end(kWhiteSpace),
                                     [&](std::string_view w) { return text.starts_with(w); });
    if (space == std::end(kWhiteSpace)) return false;
    text.remove_prefix(space->size());
  }
  return true;
}

// Each default leads to a refusal, so a missing or wrongly typed field reads as "not available".
struct CompanionStatus {
  bool timeline = false;
  bool audio_ready = false;
  double sample_rate = 0;
  uint32_t block_size = 0;
};

CompanionStatus read_status(const json::Value& reply) {
  CompanionStatus s;
  if (!reply.is_object()) return s;
  if (auto it = reply.find("capabilities"); it != reply.end() && it->is_array()) {
    s.timeline = std::any_of(it->begin(), it->end(), [](const json::Value& c) {
      return c.is_string() && c.get_ref<const std::string&>() == kCompanionTimelineCapability;
    });
  }
  if (auto it = reply.find("audioReady"); it != reply.end() && it->is_boolean()) s.audio_ready = it->get<bool>();
  if (auto it = reply.find("sampleRate"); it != reply.end() && it->is_number()) s.sample_rate = it->get<double>();
  if (auto it = reply.find("blockSize"); it != reply.end() && it->is_number_unsigned()) {
    const uint64_t block = it->get<uint64_t>();
    // A larger number leaves 0 and is refused as no device; a plain cast would turn 4294967552
    // into 256.
    if (block <= std::numeric_limits<uint32_t>::max()) s.block_size = static_cast<uint32_t>(block);
  }
  return s;
}

// Clamped before the cast, since converting a double outside the integer's range is undefined.
// 44099.6 gives 44100, 5000 gives 8000. The caller has already refused NaN, zero and negative
// rates.
uint32_t channel_rate(double sample_rate) {
  const double rounded = std::round(sample_rate);
  return static_cast<uint32_t>(std::clamp(rounded, double{kMinChannelRate}, double{kMaxChannelRate}));
}

}  // namespace

// The slot's lock is held across the send, so the sender cannot be reset between the check and its
// use.
bool OutputControl::send(OutputCommand command) const {
  auto sender = output_commands.lock_ignoring_poison();
  // A refused message is dropped here, and a ticket inside it with it.
  return sender->has_value() && (*sender)->send(std::move(command));
}

Result<uint32_t> configure_outputs(const OutputControl& engine, Companion& companion,
                                   std::vector<AudioRouteInput> routes, std::string_view metro_output_id,
                                   const std::optional<std::string>& output_mode, bool force) {
  EngineState& st = engine.state;

  // Validation: nothing changes until it has passed.
  if (routes.size() > kRouteQueueCount) routes.resize(kRouteQueueCount);
  // Filled in before the metronome lookup, so an empty request may name "output-1" for the click.
  if (routes.empty()) routes.push_back(AudioRouteInput{"output-1", std::nullopt, RouteChannelMode::Stereo, {0, 1}});
  for (const AudioRouteInput& r : routes) {
    if (blank(r.id)) return err("audio output id must not be empty");
  }
  for (size_t i = 0; i < routes.size(); ++i) {
    for (size_t j = i + 1; j < routes.size(); ++j) {
      if (routes[i].id == routes[j].id) return err("audio output ids must be unique");
    }
  }
  // An iterator into routes, used again for the click mask: routes must not grow or shrink from
  // here on.
  const auto metro_route =
      std::find_if(routes.begin(), routes.end(), [&](const AudioRouteInput& r) { return r.id == metro_output_id; });
  if (metro_output_id != kAllRoutes && metro_route == routes.end()) {
    return err("unknown metronome output id: " + std::string(metro_output_id));
  }
  if (output_mode && *output_mode != "direct" && *output_mode != "mixloft") return err("unknown audio output mode");

  // A zero wait refuses a second request instead of queueing it. The lock is held until the
  // function returns, through all the waits below.
  auto config_lock = engine.output_config_lock.try_lock_for(std::chrono::milliseconds(0));
  if (!config_lock || config_lock->poisoned()) return err(std::string(kOutputConnectingText));

  // Refused while an earlier open is unfinished. This stays ahead of the stopping below, so that
  // such a refusal leaves playback alone.
  GW_TRY(OpenTicket first_ticket, output_open::begin_open(engine.pending_open, engine.settings.open_deadline));
  // The finishing reference while this request holds it; it travels with Release and Configure.
  std::optional<OpenTicket> held(std::move(first_ticket));
  const std::shared_ptr<PendingOpen> ticket = held->shared();

  // Gives up the open. Lock order is ticket, then transport; the ticket's lock is held until the
  // transport has stopped.
  auto fail = [&](std::string text) -> Error {
    held.reset();
    {
      auto flags = ticket->lock();
      flags.abandon();
      auto transport = st.transport_lock.lock_ignoring_poison();
      stop_for_failed_outputs(st);
    }
    return err(std::move(text));
  };

  const bool companion_mode = output_mode && *output_mode == "mixloft";
  // Read before the stall flag is cleared below; otherwise a request after a stall would count as
  // unchanged and keep the stalled channel.
  const bool reopen = force || output_unavailable(st.output.output_state.load()) || st.output.bridge_stalled.load();

  // Stop everything that plays or is scheduled; position, stems and plan stay.
  reset_setlist(st);
  engine.midi_timeline_generation.fetch_add(1);
  engine.preset_timeline_generation.fetch_add(1);
  set_companion_stalled(st, false);
  stop_for_output_change(st);
  forget_output_latency(st);
  // Returns the previous mode, so the release and the companion's stop command happen only when
  // the mode changes.
  const bool was_companion_mode = set_companion_mode(st, companion_mode);

  if (companion_mode && !was_companion_mode) {
    // The companion opens the same sound card: our streams must let it go first.
    auto [reply, answer] = rt::oneshot<OpenTicket>();
    if (!engine.send(OutputCommand{OutputCommand::Release{std::move(reply), std::move(*held)}})) {
      return fail(std::string(kChannelClosedText));
    }
    // The ticket comes back once the streams are let go. On a timeout it stays with the output
    // thread, and later requests are refused until that is done.
    auto back = answer.recv_for(engine.settings.release_wait);
    if (!back.ok()) return fail(std::string(kDevicesNotReleasedText));
    held = std::move(*back);
  } else if (!companion_mode && was_companion_mode) {
    (void)companion.send_command(json::Value{{"command", "stopAudioBridge"}});
  }

  // Set in both modes, so route ids still resolve to masks while the companion's channel carries
  // the sound.
  std::vector<std::string> route_ids;
  for (const AudioRouteInput& r : routes) route_ids.push_back(r.id);
  set_routes(st, route_ids);

  uint64_t block_size = 0;
  uint32_t sample_rate = 0;
  if (companion_mode) {
    set_click_routes(st, 1);
    auto reply = companion.send_command(json::Value{{"command", "status"}});
    if (!reply.ok()) {
      // The mode is taken back on failure, so the next companion request counts as a switch and
      // asks for the devices again.
      set_companion_mode(st, false);
      return fail(std::string(kCompanionNotAnsweringPrefix) + reply.error_text());
    }
    const CompanionStatus status = read_status(*reply);
    if (!status.timeline) {
      set_companion_mode(st, false);
      return fail(std::string(kCompanionTooOldText));
    }
    if (!status.audio_ready || !(status.sample_rate > 0) || status.block_size == 0) {
      set_companion_mode(st, false);
      return fail(std::string(kCompanionNoDeviceText));
    }
    sample_rate = channel_rate(status.sample_rate);
    block_size = status.block_size;
  } else if (metro_output_id == kAllRoutes) {
    // One bit per route: three routes give 0b111.
    set_click_routes(st, (uint64_t{1} << routes.size()) - 1);
  } else {
    set_click_routes(st, uint64_t{1} << (metro_route - routes.begin()));
  }

  std::vector<OutputRoute> output_routes;
  for (const AudioRouteInput& r : routes) {
    output_routes.push_back(OutputRoute{r.id, r.device, r.channels[0], r.channels[1], r.mode});
  }
  auto [reply, answer] = rt::oneshot<Result<OutputOpened>>();
  OutputCommand::Configure configure{companion_mode ? OutputMode::Companion : OutputMode::Direct,
                                     block_size,
                                     sample_rate,
                                     std::move(reply),
                                     std::move(output_routes),
                                     std::string(metro_output_id),
                                     std::move(*held),
                                     reopen};
  held.reset();
  if (!engine.send(OutputCommand{std::move(configure)})) return fail(std::string(kChannelClosedText));

  // The ticket's deadline covers the release and the status request too, so only what they left is
  // waited for, and never a negative time.
  const auto remaining = std::max(ticket->deadline() - clock::now(), clock::Instant::duration::zero());
  auto answered = answer.recv_for(remaining);
  if (!answered.ok()) return fail(std::string(kOpenTimedOutText));
  // Two layers of failure: above, no answer came in time; here, the output thread answered that
  // the open failed.
  if (!answered->ok()) {
    set_companion_mode(st, false);
    return fail(answered->error_text());
  }
  OutputOpened opened = std::move(*answered).value();
  if (ticket->lock().expired()) return fail(std::string(kOpenTimedOutText));

  if (opened.channel_path) {
    auto started = companion.send_command(json::Value{{"command", "startAudioBridge"}, {"path", *opened.channel_path}});
    if (!started.ok()) {
      set_companion_mode(st, false);
      // The channel is already open at this point, so it has to be released again. The first
      // ticket went away with Configure, so this needs a new one; without it the release is
      // skipped.
      if (auto again = output_open::begin_open(engine.pending_open, engine.settings.open_deadline); again.ok()) {
        auto [release_reply, release_answer] = rt::oneshot<OpenTicket>();
        if (engine.send(OutputCommand{OutputCommand::Release{std::move(release_reply), std::move(again).value()}})) {
          (void)release_answer.recv_for(engine.settings.release_wait);
        }
      }
      return fail(std::string(kCompanionRefusedChannelPrefix) + started.error_text());
    }
  }

  // The last word on the open: a device that failed while the companion was connecting still fails
  // the request here.
  const output_open::FinishOutcome finished = output_open::finish_open(*ticket, st);
  if (finished.text) return fail(*finished.text);
  return opened.sample_rate;
}

}  // namespace gw::audio

#include "audio/timeline/midi_timeline.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string_view>
#include <thread>
#include <utility>

#include "audio/engine/transport.h"
#include "base/log.h"
#include "base/thread.h"

namespace gw::audio {

namespace {

constexpr std::string_view kLogTarget = "app_lib::audio";
constexpr double kTolerance = 0.001;  // a cue at exactly the position counts as due

bool valid_cue(const ScheduledMidiCue& cue) {
  return std::isfinite(cue.atSec) && cue.atSec >= 0.0 && cue.atSec <= kMaxCueSeconds && !cue.portName.empty() &&
         cue.messages.size() <= kMaxCueMessages;
}

class Follower {
 public:
  explicit Follower(MidiTimeline& t) : t_(t), st_(*t.engine) {}

  void run(const MidiTimelineSettings& settings) {
    last_start_ = t_.start_count;
    last_resync_ = t_.resync_count;
    last_loop_ = t_.loop_count;
    next_ = find(t_.start_seconds);
    while (current()) {
      pass();
      std::this_thread::sleep_for(settings.poll);
    }
  }

 private:
  bool current() const {
    return t_.generation->load() == t_.generation_value && st_.setlist.setlist_song_counter.load() == t_.song_counter;
  }

  // A cue is sent only while nothing it depends on has moved since this pass looked.
  bool may_send() const {
    return current() && st_.transport.playing.load() && st_.transport.timeline_resync_counter.load() == last_resync_;
  }

  bool audible() const {
    return st_.transport.playing.load() && engine_whole_ms(st_) >= st_.transport.audible_start_ms.load();
  }

  // Index of the first timed cue at or after `seconds` - the tolerance.
  size_t find(double seconds) const {
    const double key = seconds - kTolerance;
    auto it = std::partition_point(t_.timed.begin(), t_.timed.end(),
                                   [key](const ScheduledMidiCue& c) { return c.atSec < key; });
    return static_cast<size_t>(it - t_.timed.begin());
  }

  void pass() {
    // Read in the reverse of the order a jump or a loop pass moves them (position, loop, resync, start): a
    // start seen here has its resync seen too, and a resync seen here has its position, so a jump half seen
    // now is seen whole by the next pass and no on-play batch is lost to it.
    const uint64_t starts = st_.transport.start_counter.load();
    const uint64_t resync = st_.transport.timeline_resync_counter.load();
    const uint64_t loops = st_.transport.loop_counter.load();
    const bool heard = audible();
    const double position = playback_position_seconds(st_);

    if (resync != last_resync_) {
      double key = position;
      if (loops != last_loop_) {
        // After a loop pass every cue from the loop start up to the position is due at once.
        if (const auto plan = st_.plan_slot.load(); plan && plan->loop_start_seconds) key = *plan->loop_start_seconds;
      }
      next_ = find(key);
      last_resync_ = resync;
      last_loop_ = loops;
    }
    if (!heard) return;

    if (starts != last_start_) {
      last_start_ = starts;
      for (const ScheduledMidiCue& cue : t_.on_play) {
        if (!may_send()) break;
        send(cue, true);
      }
    }
    while (next_ < t_.timed.size() && t_.timed[next_].atSec <= position + kTolerance) {
      if (!may_send()) break;
      send(t_.timed[next_], false);
      ++next_;
    }
  }

  void send(const ScheduledMidiCue& cue, bool on_play) {
    auto sent = midi::send_messages(*t_.midi, cue.portName, cue.messages);
    if (sent.ok()) return;
    if (on_play) {
      log::error(kLogTarget, "play MIDI cue failed: {}", sent.error_text());
    } else {
      log::error(kLogTarget, "scheduled MIDI cue failed: {}", sent.error_text());
    }
  }

  MidiTimeline& t_;
  EngineState& st_;
  size_t next_ = 0;
  uint64_t last_start_ = 0;
  uint64_t last_resync_ = 0;
  uint64_t last_loop_ = 0;
};

}  // namespace

Result<void> schedule_midi_timeline(std::shared_ptr<midi::MidiCore> midi, std::shared_ptr<EngineState> state,
                                    std::shared_ptr<std::atomic<uint64_t>> generation,
                                    std::vector<ScheduledMidiCue> cues, const MidiTimelineSettings& settings) {
  if (cues.size() > kMaxMidiCues || !std::all_of(cues.begin(), cues.end(), valid_cue)) {
    return err("invalid MIDI timeline");
  }
  std::stable_sort(cues.begin(), cues.end(), [](const ScheduledMidiCue& a, const ScheduledMidiCue& b) {
    return std::strong_order(a.atSec, b.atSec) < 0;
  });
  const uint64_t value = generation->fetch_add(1) + 1;
  if (cues.empty()) return {};

  MidiTimeline timeline;
  for (ScheduledMidiCue& cue : cues) (cue.onPlay ? timeline.on_play : timeline.timed).push_back(std::move(cue));
  timeline.midi = std::move(midi);
  timeline.song_counter = state->setlist.setlist_song_counter.load();
  timeline.start_count = state->transport.start_counter.load();
  // Taken here rather than when the thread runs, so a position that moves before it runs is a jump it sees.
  timeline.resync_count = state->transport.timeline_resync_counter.load();
  timeline.loop_count = state->transport.loop_counter.load();
  timeline.start_seconds = settings.start_seconds.value_or(playback_position_seconds(*state));
  timeline.engine = std::move(state);
  timeline.generation = std::move(generation);
  timeline.generation_value = value;
  auto thread = spawn_thread(ThreadOptions{.name = "gigwarden-midi-timeline", .stack_size = settings.stack_size},
                             [timeline = std::move(timeline), settings]() mutable {
                               run_midi_timeline_thread(std::move(timeline), settings);
                             });
  if (!thread.ok()) return err(thread.error_text());
  return {};  // detached when its handle goes
}

void run_midi_timeline_thread(MidiTimeline timeline, const MidiTimelineSettings& settings) {
  Follower(timeline).run(settings);
}

}  // namespace gw::audio

// Lateness of MIDI timeline cues on a JACK dummy server: the engine plays a song into a capture client and the
// cues go to a MIDI peer on the same server. Each cue's arrival is compared with the instant the capture client
// was handed the song frame of its time (a loaded dummy server runs behind the wall clock, so song time is
// taken from what was heard, not from the start instant), in ms and in device periods (the budget is one
// period). Arrivals are stamped by polling the peer every 0.2 ms, which adds up to that much.
//
//   midi_timeline_bench [cues=50] [seconds=10] [period=256]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/transport.h"
#include "audio/setlist/scheduled_start.h"
#include "audio/testing/jack_start_rig.h"
#include "audio/timeline/midi_timeline.h"
#include "jack_midi_peer.h"
#include "midi/rtmidi_layer.h"

namespace {

using namespace gw::audio;
using namespace std::chrono_literals;
using testing::kStartRigRate;

void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int cue_count = argc > 1 ? std::atoi(argv[1]) : 50;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const uint32_t period = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 256;
  if (cue_count < 1 || cue_count > 127 || !(seconds > 0)) fail("cues must be 1 ... 127 and seconds above 0");

  auto rig = testing::open_start_rig(period, 0, static_cast<size_t>((seconds + 4.0) * kStartRigRate));
  if (!rig.ok()) fail(rig.error_text());
  EngineState& st = (*rig)->state();
  auto peer = gw::jack_midi_peer::JackMidiPeer::open({});
  if (!peer.ok()) fail(peer.error_text());
  auto core = std::make_shared<gw::midi::MidiCore>(gw::midi::make_rtmidi_layer());
  const std::string port = (*peer)->input_port();
  if (!core->sync_output_ports({port}, false).front().connected) fail("the MIDI peer could not be opened");

  testing::load_rising_tone(st, seconds + 2.0);
  std::vector<ScheduledMidiCue> cues;
  for (int i = 0; i < cue_count; ++i) {
    ScheduledMidiCue c;
    c.atSec = 0.1 + seconds * i / cue_count;
    c.portName = port;
    c.messages.push_back(gw::midi::MidiOutputMessage{gw::midi::MidiOutputMessage::Cc{0, static_cast<uint8_t>(i), 1}});
    cues.push_back(c);
  }
  auto generation = std::make_shared<std::atomic<uint64_t>>(0);
  if (!schedule_midi_timeline(core, (*rig)->engine->state, generation, cues).ok()) fail("the timeline was refused");
  if (!testing::wait_until([&] { return st.route_queues[0].len() >= 8192; }, 10s)) fail("render stalled");

  (*rig)->capture->start();
  const AudioClock clock = engine_clock(st);
  if (!play_at_if_available((*rig)->engine->state, clock.now_ms + 300.0, clock.generation, 0.0, clock.output_latency_ms)
           .ok()) {
    fail("the start was refused");
  }

  std::vector<double> arrival_ms;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 10.0);
  while (arrival_ms.size() < cues.size() && std::chrono::steady_clock::now() < give_up) {
    const size_t n = (*peer)->received_count();
    const double now = engine_time_ms(st);
    while (arrival_ms.size() < n) arrival_ms.push_back(now);
    std::this_thread::sleep_for(200us);
  }
  (*rig)->capture->stop();
  const auto received = (*peer)->received();

  // Where song frame 0 was recorded: match a stretch of the song's first second.
  const auto left = (*rig)->capture->channel(0);
  size_t first = 0;
  while (first < left.size() && left[first] == 0.0f) ++first;
  if (first + 4096 > left.size()) fail("the song does not sound in the recording");
  std::vector<float> song(kStartRigRate);
  for (size_t i = 0; i < song.size(); ++i) song[i] = testing::rising_tone(i);
  const auto match = gw::jack_harness::best_match(song, std::span(left).subspan(first + 2000, 1024));
  if (match.score < 0.999) fail("the sound is not the song");
  const size_t zero = first + 2000 - match.offset;
  auto heard_ms = [&](double song_seconds) -> std::optional<double> {
    const auto at = (*rig)->capture->frame_instant(zero + static_cast<size_t>(song_seconds * kStartRigRate));
    if (!at) return std::nullopt;
    return testing::engine_ms_at(st, *at) + clock.output_latency_ms;
  };
  bool in_order = received.size() == cues.size();
  for (size_t i = 0; in_order && i < received.size(); ++i) {
    in_order = received[i].size() == 3 && static_cast<size_t>(received[i][1]) == i;
  }

  std::vector<double> lateness;
  for (size_t i = 0; i < arrival_ms.size(); ++i) {
    if (const auto heard = heard_ms(cues[i].atSec)) lateness.push_back(arrival_ms[i] - *heard);
  }
  const double period_ms = period * 1000.0 / kStartRigRate;
  const auto within =
      std::count_if(lateness.begin(), lateness.end(), [&](double l) { return l >= -0.25 && l <= period_ms; });
  std::printf("MIDI timeline on JACK: %zu of %d cues over %.1f s, each once and in order: %s\n", received.size(),
              cue_count, seconds, in_order ? "yes" : "no");
  if (lateness.empty()) return 1;
  std::printf("lateness after the song time was heard (ms): min %+.3f  median %+.3f  p90 %+.3f  max %+.3f\n",
              *std::min_element(lateness.begin(), lateness.end()), percentile(lateness, 0.5), percentile(lateness, 0.9),
              *std::max_element(lateness.begin(), lateness.end()));
  std::printf("device period %.3f ms: %ld of %zu cues within one period (median %.2f periods)\n", period_ms,
              static_cast<long>(within), lateness.size(), percentile(lateness, 0.5) / period_ms);
  return in_order ? 0 : 1;
}

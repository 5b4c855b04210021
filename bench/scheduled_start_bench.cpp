// Lateness of scheduled starts on a JACK dummy server: how long after its deadline (plus the output latency)
// the named song frame was heard, over N starts with varied lead times, in ms and in device periods (the
// budget is one period). The reference is an immediate play in the same run, measured from the call.
//
//   scheduled_start_bench [starts=50] [period=256] [latency_frames=0]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/transport.h"
#include "audio/setlist/scheduled_start.h"
#include "audio/testing/jack_start_rig.h"

namespace {

using namespace gw::audio;
using namespace std::chrono_literals;
using testing::kStartRigRate;

constexpr double kSongSeconds = 30.0;
constexpr double kStartEvery = 0.37;  // song seconds between the positions the starts name

struct Run {
  std::vector<double> lateness_ms;
  int failures = 0;
};

void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// Stops, stands at `seconds` and waits until the queue is full again, so every start begins alike.
bool stand_at(testing::StartRig& rig, double seconds) {
  EngineState& st = rig.state();
  pause(st);
  seek(st, seconds);
  std::this_thread::sleep_for(30ms);
  return testing::wait_until([&] { return st.route_queues[0].len() >= 8192; }, 10s);
}

// One start: `lead_ms` ahead on the engine clock, or an immediate play when lead_ms is negative.
std::optional<double> one_start(testing::StartRig& rig, double seconds, double lead_ms) {
  EngineState& st = rig.state();
  if (!stand_at(rig, seconds)) return std::nullopt;
  const size_t from = rig.capture->frames();
  rig.capture->start();
  std::this_thread::sleep_for(20ms);
  const AudioClock clock = engine_clock(st);
  double expected = 0;
  if (lead_ms >= 0) {
    expected = clock.now_ms + lead_ms + clock.output_latency_ms;
    if (!play_at_if_available(rig.engine->state, clock.now_ms + lead_ms, clock.generation, seconds,
                              clock.output_latency_ms)
             .ok()) {
      return std::nullopt;
    }
  } else {
    expected = clock.now_ms + clock.output_latency_ms;
    play(rig.engine->state);
  }
  const auto song_frame = static_cast<uint64_t>(seconds * kStartRigRate);
  const bool played = testing::wait_until(
      [&] { return st.transport.playing.load() && st.transport.position.load() >= song_frame + 8000; }, 10s);
  std::this_thread::sleep_for(15ms);
  rig.capture->stop();
  if (!played) return std::nullopt;
  auto heard = testing::find_heard_start(*rig.capture, st, song_frame, from);
  if (!heard.ok()) {
    std::fprintf(stderr, "  %s\n", heard.error_text().c_str());
    return std::nullopt;
  }
  return heard->song_frame_ms - expected;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
  return v[i];
}

void report(const char* name, const Run& run, double period_ms) {
  if (run.lateness_ms.empty()) {
    std::printf("%-22s no measurement (%d failed)\n", name, run.failures);
    return;
  }
  const auto& v = run.lateness_ms;
  const double figures[] = {percentile(v, 0), percentile(v, 0.5), percentile(v, 0.95), percentile(v, 1)};
  std::printf("%-22s n=%zu  ms: min %+7.3f  median %+7.3f  p95 %+7.3f  max %+7.3f\n", name, v.size(), figures[0],
              figures[1], figures[2], figures[3]);
  std::printf("%-22s      periods: min %+7.3f  median %+7.3f  p95 %+7.3f  max %+7.3f", "", figures[0] / period_ms,
              figures[1] / period_ms, figures[2] / period_ms, figures[3] / period_ms);
  const auto within = std::count_if(v.begin(), v.end(), [&](double x) { return x >= -0.25 && x <= period_ms + 0.25; });
  std::printf("  within one period: %ld/%zu%s\n", static_cast<long>(within), v.size(),
              run.failures ? (" (" + std::to_string(run.failures) + " failed)").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const auto period = static_cast<uint32_t>(argc > 2 ? std::max(16, std::atoi(argv[2])) : 256);
  const auto latency = static_cast<uint32_t>(argc > 3 ? std::max(0, std::atoi(argv[3])) : 0);
  const double period_ms = period * 1000.0 / kStartRigRate;

  auto rig = testing::open_start_rig(period, latency, static_cast<size_t>(kStartRigRate) * 2 * (starts + 2));
  if (!rig.ok()) fail(rig.error_text());
  testing::load_rising_tone((*rig)->state(), kSongSeconds);

  Run scheduled, immediate;
  for (int i = 0; i < starts; ++i) {
    const double seconds = std::fmod(0.5 + kStartEvery * i, kSongSeconds - 3.0);
    // Lead times that fall on every phase of the device period.
    const double lead_ms = 120.0 + 13.7 * (i % 11);
    if (auto late = one_start(**rig, seconds, lead_ms)) {
      scheduled.lateness_ms.push_back(*late);
    } else {
      ++scheduled.failures;
    }
    if (auto late = one_start(**rig, seconds, -1)) {
      immediate.lateness_ms.push_back(*late);
    } else {
      ++immediate.failures;
    }
  }

  std::printf("JACK dummy server, %u Hz, period %u frames (%.3f ms), reported output latency %u frames\n",
              kStartRigRate, period, period_ms, (*rig)->capture->playback_latency());
  std::printf("lateness of the named frame, heard minus (deadline + output latency):\n");
  report("scheduled start", scheduled, period_ms);
  std::printf("reference, heard minus (call + output latency):\n");
  report("immediate play", immediate, period_ms);
  if (!scheduled.lateness_ms.empty() && !immediate.lateness_ms.empty()) {
    std::printf("median ratio scheduled / immediate: %.3f\n",
                percentile(scheduled.lateness_ms, 0.5) / std::max(percentile(immediate.lateness_ms, 0.5), 1e-9));
  }
  return 0;
}

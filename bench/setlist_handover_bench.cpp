// Hand-over gaps of a native set list on a JACK dummy server: three-song lists with auto-advance, each next
// song started by the set-list worker when the song before it has ended and its break has passed. For every
// hand-over it prints, in samples at 48 kHz: the silence recorded between the songs, when the next song's first
// frame sounded (or would have, for frames a late start skipped) against the planned instant, the end of the
// song before plus its break (0 is a seamless hand-over, negative an overlap), and how many first frames were
// skipped. Instants are taken on the engine clock through the capture client's cycle stamps, because a loaded
// dummy server delivers fewer frames a second than it should, which shortens a break counted in frames. The reference is one device period, the granularity a start has on the device.
//
//   setlist_handover_bench [lists=3] [period=256]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/setlist/testing/setlist_jack_rig.h"

namespace {

using namespace gw::audio;
using namespace gw::audio::setlist;
using namespace std::chrono_literals;
using gw::audio::testing::kStartRigRate;
namespace rig_support = gw::audio::setlist::testing;

struct Figures {
  std::vector<double> silence, offset, skipped;
};

bool run_list(uint32_t period, double break_seconds, Figures& out) {
  const std::vector<double> seconds{1.0, 1.0, 1.0};
  auto rig = rig_support::open_setlist_rig(period, seconds, break_seconds);
  if (!rig) {
    std::fprintf(stderr, "%s\n", rig.error_text().c_str());
    return false;
  }
  EngineState& st = (*rig)->st();
  auto started = start_native_setlist((*rig)->peers, *(*rig)->start->engine, rig_support::read_songs((*rig)->songs));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error_text().c_str());
    return false;
  }
  (*rig)->start->capture->start();
  if (!rig_support::start_first_song(**rig).ok()) return false;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < limit && !rig_support::last_song_ended(st, seconds.size())) {
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(50ms);
  (*rig)->start->capture->stop();
  const auto runs = rig_support::heard_runs(*(*rig)->start->capture, st, seconds);
  if (runs.size() != seconds.size()) {
    std::fprintf(stderr, "heard %zu songs of %zu\n", runs.size(), seconds.size());
    return false;
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    out.silence.push_back(double(runs[i].capture_first) - double(runs[i - 1].capture_last) - 1);
    out.offset.push_back((rig_support::handover_gap_ms(runs[i - 1], runs[i]) - break_seconds * 1000.0) *
                         kStartRigRate / 1000.0);
    out.skipped.push_back(runs[i].first_frame);
  }
  return true;
}

void print(const char* name, const std::vector<double>& v) {
  std::printf("  %-34s", name);
  for (double x : v) std::printf(" %7.0f", x);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int lists = argc > 1 ? std::atoi(argv[1]) : 3;
  const uint32_t period = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 256;
  std::printf("set-list hand-overs, %d lists of 3 songs, period %u samples (reference: one period = %u samples)\n",
              lists, period, period);
  for (double break_seconds : {0.0, 0.25}) {
    Figures f;
    for (int i = 0; i < lists; ++i) {
      if (!run_list(period, break_seconds, f)) return 1;
    }
    std::printf("break %.2f s (%.0f samples), per hand-over:\n", break_seconds, break_seconds * kStartRigRate);
    print("silence between the songs", f.silence);
    print("first frame against the plan", f.offset);
    print("first frames skipped", f.skipped);
    double worst = 0;
    for (double x : f.offset) worst = std::max(worst, std::abs(x));
    std::printf("  worst |first frame against the plan| = %.0f samples = %.2f periods\n", worst, worst / period);
  }
  return 0;
}

// Hand-over gaps of a native set list on a JACK dummy server: three-song lists with auto-advance, each next
// song started by the set-list worker when the song before it ends, after its break (0, 0.25 and 2 s), on the
// machine as it is and then loaded by a fixed busy loop (two spinning threads per core, for the list's length
// and never more than a minute). For every
// hand-over it prints, in samples at 48 kHz: the silence recorded between the songs, when the next song's first
// frame sounded (or would have, for frames a late start skipped) against the planned instant, the end of the
// song before plus its break (0 is a seamless hand-over, negative an overlap), and how many first frames were
// skipped. Instants are taken on the engine clock through the capture client's cycle stamps, because a loaded
// dummy server delivers fewer frames a second than it should, which shortens a break counted in frames.
//
// The reference is measured the same way in the same run: a bare JACK client playing the same three songs
// from one buffer, each break written as silence, into the same capture client. It shows what this measuring
// reads for a hand-over that is seamless by construction on this machine at this load.
//
//   setlist_handover_bench [lists=3] [period=256]
// The loaded figures come with the load average the busy loop brought the machine to.

#include <jack/jack.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

const std::vector<double> kSeconds{1.0, 1.0, 1.0};

struct Figures {
  std::vector<double> silence, offset, skipped;
};

// Plays one buffer of stereo frames once, into the capture client's inputs.
class BufferPlayer {
 public:
  BufferPlayer(std::vector<float> frames, const gw::jack_harness::JackCapture& capture) : frames_(std::move(frames)) {
    jack_status_t status{};
    client_ = jack_client_open("gw-reference-player", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    for (const char* name : {"out_1", "out_2"}) {
      ports_.push_back(jack_port_register(client_, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    }
    jack_set_process_callback(client_, process, this);
    if (jack_activate(client_) != 0) return;
    for (uint16_t c = 0; c < 2; ++c) jack_connect(client_, jack_port_name(ports_[c]), capture.port_name(c).c_str());
  }
  ~BufferPlayer() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }
  void start() { playing_.store(true); }
  bool done() const { return at_.load() >= frames_.size() / 2; }

 private:
  static int process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<BufferPlayer*>(arg);
    auto* left = static_cast<float*>(jack_port_get_buffer(self->ports_[0], n));
    auto* right = static_cast<float*>(jack_port_get_buffer(self->ports_[1], n));
    const size_t total = self->frames_.size() / 2;
    size_t at = self->at_.load();
    for (jack_nframes_t i = 0; i < n; ++i) {
      const bool sounds = self->playing_.load() && at < total;
      left[i] = sounds ? self->frames_[2 * at] : 0.0f;
      right[i] = sounds ? self->frames_[2 * at + 1] : 0.0f;
      if (sounds) ++at;
    }
    self->at_.store(at);
    return 0;
  }

  std::vector<float> frames_;
  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
  std::atomic<bool> playing_{false};
  std::atomic<size_t> at_{0};
};

// The three songs as the rig writes them, one after another, each followed by its break.
std::vector<float> songs_back_to_back(double break_seconds) {
  std::vector<float> out;
  for (size_t song = 0; song < kSeconds.size(); ++song) {
    const auto frames = static_cast<uint64_t>(kSeconds[song] * kStartRigRate);
    const float mark = rig_support::song_mark(song);
    for (uint64_t i = 0; i < frames; ++i) {
      out.push_back(mark * (0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(frames)));
      out.push_back(mark);
    }
    if (song + 1 < kSeconds.size())
      out.resize(out.size() + 2 * static_cast<size_t>(break_seconds * kStartRigRate), 0.0f);
  }
  return out;
}

bool add_figures(const std::vector<rig_support::HeardRun>& runs, double break_seconds, Figures& out) {
  if (runs.size() != kSeconds.size()) {
    std::fprintf(stderr, "heard %zu songs of %zu\n", runs.size(), kSeconds.size());
    return false;
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    out.silence.push_back(double(runs[i].capture_first) - double(runs[i - 1].capture_last) - 1);
    out.offset.push_back((rig_support::handover_gap_ms(runs[i - 1], runs[i]) - break_seconds * 1000.0) * kStartRigRate /
                         1000.0);
    out.skipped.push_back(runs[i].first_frame);
  }
  return true;
}

bool run_list(uint32_t period, double break_seconds, Figures& out) {
  auto rig = rig_support::open_setlist_rig(period, kSeconds, break_seconds);
  if (!rig) {
    std::fprintf(stderr, "%s\n", rig.error_text().c_str());
    return false;
  }
  EngineState& st = (*rig)->st();
  auto songs = rig_support::parse_songs((*rig)->songs);
  if (!songs) {
    std::fprintf(stderr, "%s\n", songs.error_text().c_str());
    return false;
  }
  auto started = start_native_setlist((*rig)->peers, *(*rig)->start->engine, std::move(songs).value());
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error_text().c_str());
    return false;
  }
  (*rig)->start->capture->start();
  if (!rig_support::start_first_song(**rig).ok()) return false;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < limit && !rig_support::last_song_ended(st, kSeconds.size())) {
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(50ms);
  (*rig)->start->capture->stop();
  return add_figures(rig_support::heard_runs(*(*rig)->start->capture, st, kSeconds), break_seconds, out);
}

bool run_reference(uint32_t period, double break_seconds, Figures& out) {
  auto rig = rig_support::open_setlist_rig(period, kSeconds, break_seconds);
  if (!rig) {
    std::fprintf(stderr, "%s\n", rig.error_text().c_str());
    return false;
  }
  gw::jack_harness::JackCapture& capture = *(*rig)->start->capture;
  BufferPlayer player(songs_back_to_back(break_seconds), capture);
  if (!player.ok()) {
    std::fprintf(stderr, "the reference player did not start\n");
    return false;
  }
  std::this_thread::sleep_for(100ms);
  capture.start();
  std::this_thread::sleep_for(50ms);
  player.start();
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < limit && !player.done()) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);
  capture.stop();
  return add_figures(rig_support::heard_runs(capture, (*rig)->st(), kSeconds), break_seconds, out);
}

// Two threads per core spinning until it goes, or a minute has passed.
class BusyLoad {
 public:
  BusyLoad() {
    const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, limit] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < limit) {
          for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        }
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~BusyLoad() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

double load_average() {
  double one = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

void print(const char* name, const std::vector<double>& v) {
  std::printf("    %-34s", name);
  for (double x : v) std::printf(" %7.0f", x);
  std::printf("\n");
}

void print_figures(const char* who, const Figures& f, double break_samples) {
  std::printf("  %s:\n", who);
  print("silence between the songs", f.silence);
  print("first frame against the plan", f.offset);
  print("first frames skipped", f.skipped);
  double worst = 0;
  for (double x : f.offset) worst = std::max(worst, std::abs(x));
  double most_silence = 0, most_skipped = 0;
  for (double x : f.silence) most_silence = std::max(most_silence, std::abs(x - break_samples));
  for (double x : f.skipped) most_skipped = std::max(most_skipped, x);
  std::printf("    worst: %.0f samples against the plan, %.0f of silence beside the break, %.0f skipped\n", worst,
              most_silence, most_skipped);
}

}  // namespace

int main(int argc, char** argv) {
  const int lists = argc > 1 ? std::atoi(argv[1]) : 3;
  const uint32_t period = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 256;
  std::printf("set-list hand-overs, %d lists of 3 songs, period %u samples\n", lists, period);
  for (const bool loaded : {false, true}) {
    for (double break_seconds : {0.0, 0.25, 2.0}) {
      Figures engine, reference;
      double load = 0;
      for (int i = 0; i < lists; ++i) {
        std::unique_ptr<BusyLoad> busy;
        if (loaded) busy = std::make_unique<BusyLoad>();
        const bool ran = run_list(period, break_seconds, engine);
        load = std::max(load, load_average());
        busy.reset();
        if (!ran || !run_reference(period, break_seconds, reference)) return 1;
      }
      std::printf("%s, break %.2f s (%.0f samples), per hand-over (silence is the whole gap, the break included):\n",
                  loaded ? "loaded by the busy loop" : "as the machine is", break_seconds,
                  break_seconds * kStartRigRate);
      if (loaded) {
        std::printf("  %u spinning threads, load average up to %.1f as the lists played\n",
                    2 * std::max(1u, std::thread::hardware_concurrency()), load);
      }
      print_figures("engine", engine, break_seconds * kStartRigRate);
      print_figures("reference: the same songs from one buffer, the machine as it is", reference,
                    break_seconds * kStartRigRate);
    }
  }
  return 0;
}

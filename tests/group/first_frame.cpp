// A JACK client with input ports that notes when the first non-silent frame reaches it. A program plays
// into it as its output device ("JACK::<client>"), so that frame left the program's server in the cycle
// the client records it in.
//
//   gw_first_frame [--name CLIENT] [--channels N]
//
// Writes "READY <client>" once its ports are live. Reads lines on stdin:
//   ARM    forget what was heard and wait for the next non-silent frame
//   SEAM   watch for the next seam between two songs whose frames name themselves (left channel: the frame's
//          index plus 1, times 2^-20; right channel: the song's mark, 0.25 for the first and 0.5 for the next)
// and writes "SEAM <monotonic µs> <last index of the first song> <frames between> <first index of the next>
// <seam> <frames the server lost> <of them near the seam>" (seams counted from 1) at the next song's first
// frame after a SEAM, dated as below. The server's lost frames are those its frame time moved past the
// cycles this client was called for while the seam was watched; near the seam, from the cycle before the
// last one that carried the first song on (the program makes up a loss a block after it shows). And it writes
// "FIRST <monotonic µs> <frame> <arm> <call µs>" (arms counted from 1) when the first non-silent
// frame after an ARM arrived: its cycle's date on CLOCK_MONOTONIC as the engine dates its blocks (the
// server's frames since the cycle before, following the server's estimate of the cycle's start where it
// holds: audio/devices/cycle_dating.h) plus the frame's place in the cycle at the sample rate; then the same
// by this client's process call. The place in the cycle is not mapped through the server's estimate of the
// cycle's length, which after held-up cycles read a frame late in its cycle 90 ms late. CLOCK_MONOTONIC is
// shared by every network namespace of the machine, so the members of one test compare on one time base.
// Ends when stdin ends.
#include <jack/jack.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/cycle_dating.h"

namespace {

struct Listener {
  jack_client_t* client = nullptr;
  std::vector<jack_port_t*> ports;
  // The reader arms by raising `generation`; the process thread answers with `heard_generation` after it
  // stored the instant, so the reader never sees a half-written answer.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> heard_generation{0};
  std::atomic<std::uint64_t> heard_usecs{0};
  std::atomic<std::uint32_t> heard_frame{0};
  std::uint32_t sample_rate = 48000;
  std::atomic<std::uint64_t> heard_callback_usecs{0};
  gw::audio::devices::CycleDating dating;  // the process thread's
  // The seam watch, armed and answered as the first frame is; the rest is the process thread's.
  std::atomic<std::uint64_t> seam_generation{0};
  std::atomic<std::uint64_t> seam_heard_generation{0};
  std::atomic<std::uint64_t> seam_usecs{0};
  std::atomic<std::int64_t> seam_last{-1};
  std::atomic<std::uint64_t> seam_gap{0};
  std::atomic<std::int64_t> seam_first{-1};
  std::uint64_t seam_watching = 0;  // the seam generation the watch below belongs to
  std::int64_t last_of_first = -1;  // the first song's last frame seen, by its index
  std::uint64_t since_first = 0;    // frames since then
  std::atomic<std::uint64_t> seam_lost{0};
  std::atomic<std::uint64_t> seam_lost_near{0};
  std::uint64_t lost = 0;         // frames the server lost while this watch ran
  std::uint64_t lost_near = 0;    // of them, since the cycle before the first song's last one
  std::uint64_t lost_before = 0;  // lost before the cycle in hand
  bool cycle_known = false;       // the frame time and length of the cycle before
  std::uint32_t cycle_frame = 0;
  std::uint32_t cycle_frames = 0;
};

// Quieter than any test song, louder than a denormal left by a filter.
constexpr float kSilence = 1e-4F;

std::uint64_t monotonic_usecs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

std::uint64_t usecs_of(gw::clock::Instant t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// A frame's index, as a song whose frames name themselves carries it on the left channel.
std::int64_t frame_index(float left) { return std::llround(static_cast<double>(left) * 1048576.0) - 1; }

// The frames the server's frame time moved past the cycle before: cycles that ran without this client. A
// second call for one cycle moves nothing; a count that does not fit (a server that started again) is no loss.
std::uint64_t frames_lost(Listener& self, std::uint32_t frame, jack_nframes_t frames) {
  const std::uint32_t moved = frame - self.cycle_frame;
  const bool fits = self.cycle_known && moved > self.cycle_frames && moved <= self.sample_rate;
  if (!self.cycle_known || moved != 0) {
    self.cycle_frame = frame;
    self.cycle_frames = frames;
  }
  self.cycle_known = true;
  return fits ? moved - self.cycle_frames : 0;
}

void watch_seam(Listener& self, jack_nframes_t frames, gw::clock::Instant cycle, std::uint64_t lost) {
  const std::uint64_t armed = self.seam_generation.load(std::memory_order_acquire);
  if (armed == self.seam_heard_generation.load(std::memory_order_relaxed) || self.ports.size() < 2) return;
  if (armed != self.seam_watching) {
    self.seam_watching = armed;
    self.last_of_first = -1;
    self.since_first = 0;
    self.lost = 0;
    self.lost_near = 0;
    self.lost_before = 0;
  }
  self.lost += lost;
  self.lost_near += lost;
  bool carries_first = false;
  const auto* left = static_cast<const float*>(jack_port_get_buffer(self.ports[0], frames));
  const auto* right = static_cast<const float*>(jack_port_get_buffer(self.ports[1], frames));
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (right[i] == 0.25F) {
      if (!carries_first) self.lost_near = self.lost_before + lost;
      carries_first = true;
      self.last_of_first = frame_index(left[i]);
      self.since_first = 0;
    } else if (right[i] == 0.5F) {
      self.seam_usecs.store(usecs_of(cycle) + static_cast<std::uint64_t>(i) * 1'000'000U / self.sample_rate,
                            std::memory_order_relaxed);
      self.seam_last.store(self.last_of_first, std::memory_order_relaxed);
      self.seam_gap.store(self.since_first, std::memory_order_relaxed);
      self.seam_first.store(frame_index(left[i]), std::memory_order_relaxed);
      self.seam_lost.store(self.lost, std::memory_order_relaxed);
      self.seam_lost_near.store(self.lost_near, std::memory_order_relaxed);
      self.seam_heard_generation.store(armed, std::memory_order_release);
      return;
    } else if (self.last_of_first >= 0) {
      ++self.since_first;
    }
  }
  self.lost_before = lost;
}

int process(jack_nframes_t frames, void* arg) {
  auto& self = *static_cast<Listener*>(arg);
  // Every cycle is dated, heard or not, since each date follows from the one before.
  gw::audio::devices::CycleReading reading;
  float period_usecs = 0;
  const gw::clock::Instant before = gw::clock::now();
  reading.server_now_us = jack_get_time();
  const gw::clock::Instant now = before + (gw::clock::now() - before) / 2;
  reading.read =
      jack_get_cycle_times(self.client, &reading.frame, &reading.start_us, &reading.next_us, &period_usecs) == 0;
  const gw::clock::Instant cycle = self.dating.date(now, reading, frames, self.sample_rate);
  const std::uint64_t lost =
      frames_lost(self, reading.read ? reading.frame : jack_last_frame_time(self.client), frames);
  watch_seam(self, frames, cycle, lost);

  const std::uint64_t armed = self.generation.load(std::memory_order_acquire);
  if (armed == self.heard_generation.load(std::memory_order_relaxed)) return 0;
  std::uint32_t first = frames;
  for (jack_port_t* port : self.ports) {
    const auto* in = static_cast<const float*>(jack_port_get_buffer(port, frames));
    for (std::uint32_t i = 0; i < first; ++i) {
      if (std::fabs(in[i]) > kSilence) {
        first = i;
        break;
      }
    }
  }
  if (first == frames) return 0;
  const std::uint64_t place = static_cast<std::uint64_t>(first) * 1'000'000U / self.sample_rate;
  self.heard_callback_usecs.store(monotonic_usecs() + place, std::memory_order_relaxed);
  self.heard_usecs.store(usecs_of(cycle) + place, std::memory_order_relaxed);
  self.heard_frame.store((reading.read ? reading.frame : jack_last_frame_time(self.client)) + first,
                         std::memory_order_relaxed);
  self.heard_generation.store(armed, std::memory_order_release);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "gw-first-frame";
  int channels = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--name") == 0)
      name = argv[i + 1];
    else if (std::strcmp(argv[i], "--channels") == 0)
      channels = std::stoi(argv[i + 1]);
  }
  Listener self;
  jack_status_t status{};
  self.client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (self.client == nullptr) {
    std::fprintf(stderr, "gw_first_frame: no JACK server (status 0x%x)\n", static_cast<unsigned>(status));
    return 1;
  }
  for (int c = 1; c <= channels; ++c) {
    const std::string port = "in_" + std::to_string(c);
    jack_port_t* made = jack_port_register(self.client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (made == nullptr) {
      std::fprintf(stderr, "gw_first_frame: cannot register %s\n", port.c_str());
      return 1;
    }
    self.ports.push_back(made);
  }
  self.sample_rate = jack_get_sample_rate(self.client);
  jack_set_process_callback(self.client, process, &self);
  if (jack_activate(self.client) != 0) {
    std::fprintf(stderr, "gw_first_frame: cannot activate\n");
    return 1;
  }

  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "ARM") self.generation.fetch_add(1, std::memory_order_acq_rel);
      if (line == "SEAM") self.seam_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    done.store(true);
  });
  std::printf("READY %s\n", jack_get_client_name(self.client));
  std::fflush(stdout);

  std::uint64_t reported = 0;
  std::uint64_t seams_reported = 0;
  while (!done.load()) {
    const std::uint64_t seam = self.seam_heard_generation.load(std::memory_order_acquire);
    if (seam != seams_reported) {
      seams_reported = seam;
      std::printf("SEAM %llu %lld %llu %lld %llu %llu %llu\n",
                  static_cast<unsigned long long>(self.seam_usecs.load(std::memory_order_relaxed)),
                  static_cast<long long>(self.seam_last.load(std::memory_order_relaxed)),
                  static_cast<unsigned long long>(self.seam_gap.load(std::memory_order_relaxed)),
                  static_cast<long long>(self.seam_first.load(std::memory_order_relaxed)),
                  static_cast<unsigned long long>(seam),
                  static_cast<unsigned long long>(self.seam_lost.load(std::memory_order_relaxed)),
                  static_cast<unsigned long long>(self.seam_lost_near.load(std::memory_order_relaxed)));
      std::fflush(stdout);
    }
    const std::uint64_t heard = self.heard_generation.load(std::memory_order_acquire);
    if (heard != reported) {
      reported = heard;
      std::printf("FIRST %llu %u %llu %llu\n",
                  static_cast<unsigned long long>(self.heard_usecs.load(std::memory_order_relaxed)),
                  self.heard_frame.load(std::memory_order_relaxed), static_cast<unsigned long long>(heard),
                  static_cast<unsigned long long>(self.heard_callback_usecs.load(std::memory_order_relaxed)));
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reader.join();
  jack_deactivate(self.client);
  jack_client_close(self.client);
  return 0;
}

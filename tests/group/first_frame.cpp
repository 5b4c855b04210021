// A JACK client with input ports that notes when the first non-silent frame reaches it. A program plays
// into it as its output device ("JACK::<client>"), so that frame left the program's server in the cycle
// the client records it in.
//
//   gw_first_frame [--name CLIENT] [--channels N]
//
// Writes "READY <client>" once its ports are live. Reads lines on stdin:
//   ARM    forget what was heard and wait for the next non-silent frame
// and writes "FIRST <monotonic µs> <frame> <arm> <call µs>" (arms counted from 1) when the first non-silent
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
    }
    done.store(true);
  });
  std::printf("READY %s\n", jack_get_client_name(self.client));
  std::fflush(stdout);

  std::uint64_t reported = 0;
  while (!done.load()) {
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

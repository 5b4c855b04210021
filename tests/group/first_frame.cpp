// A JACK client with input ports that notes when the first non-silent frame reaches it. A program plays
// into it as its output device ("JACK::<client>"), so that frame left the program's server in the cycle
// the client records it in.
//
//   gw_first_frame [--name CLIENT] [--channels N]
//
// Writes "READY <client>" once its ports are live. Reads lines on stdin:
//   ARM    forget what was heard and wait for the next non-silent frame
// and writes "FIRST <monotonic µs> <frame> <arm> <call µs>" (arms counted from 1) when the first non-silent
// frame after an ARM arrived: the start of its cycle on JACK's microsecond clock plus the frame's place in
// the cycle at the sample rate, carried onto CLOCK_MONOTONIC by its age on JACK's clock (JACK may run on the
// raw monotonic clock, which NTP does not slew); then the same by this client's process call. The engine
// dates its blocks the same way, also when a loaded server runs behind its own timeline. The place in the
// cycle is not mapped through the server's estimate of the cycle's length, which after held-up cycles read a
// frame late in its cycle 90 ms late; a start more than a cycle ahead of the server's now (seen 200 ms ahead
// on a loaded server without real-time priority) gives way to the process call's own instant. CLOCK_MONOTONIC is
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
};

// Quieter than any test song, louder than a denormal left by a filter.
constexpr float kSilence = 1e-4F;

std::uint64_t monotonic_usecs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

int process(jack_nframes_t frames, void* arg) {
  auto& self = *static_cast<Listener*>(arg);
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
  self.heard_callback_usecs.store(monotonic_usecs() + static_cast<std::uint64_t>(first) * 1'000'000U / self.sample_rate,
                                  std::memory_order_relaxed);
  jack_nframes_t cycle_frame = 0;
  jack_time_t cycle_usecs = 0;
  jack_time_t next_usecs = 0;
  float period_usecs = 0;
  const jack_time_t server_now = jack_get_time();
  const std::uint64_t period = static_cast<std::uint64_t>(frames) * 1'000'000U / self.sample_rate;
  // As the engine reads it: a start more than a cycle ahead of the server's now, or a second old, is the
  // estimate gone astray, and the process call itself is then the better reading.
  const bool read = jack_get_cycle_times(self.client, &cycle_frame, &cycle_usecs, &next_usecs, &period_usecs) == 0;
  if (!read || (cycle_usecs > server_now && cycle_usecs - server_now > period) ||
      (cycle_usecs <= server_now && server_now - cycle_usecs > 1'000'000U)) {
    cycle_frame = jack_last_frame_time(self.client);
    cycle_usecs = server_now;
  }
  self.heard_usecs.store(cycle_usecs + static_cast<std::uint64_t>(first) * 1'000'000U / self.sample_rate,
                         std::memory_order_relaxed);
  self.heard_frame.store(cycle_frame + first, std::memory_order_relaxed);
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
      const std::uint64_t age = jack_get_time() - self.heard_usecs.load(std::memory_order_relaxed);
      std::printf("FIRST %llu %u %llu %llu\n", static_cast<unsigned long long>(monotonic_usecs() - age),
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

// Idle CPU of the engine on a JACK dummy server: a song loaded and paused, per thread, over a window; beside it
// the floor of a bare JACK client that is only active (it fills one port) in a process of its own, same run. Then how
// long a play takes until the mixer plays its first block: right after a pause and after a long idle spell.
//
//   idle_cpu_bench [seconds=30] [period=256]

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/engine/transport.h"
#include "audio/testing/jack_start_rig.h"
#include "cpu_use.h"

namespace {

using namespace gw::audio;
using namespace std::chrono_literals;

// The bare client in a process of its own, one port, over its own window: what being an active JACK client
// costs on this machine at this load.
double bare_client(double seconds) {
  const pid_t reference = bench::spawn_reference_client(1);
  std::this_thread::sleep_for(1500ms);
  bench::Window w;
  w.seconds = seconds;
  w.before = bench::thread_use(reference);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  w.after = bench::thread_use(reference);
  bench::stop_process(reference);
  w.print("reference: bare active JACK client (own process)", true);
  return w.percent();
}

// Milliseconds from play() until the mixer moved the position.
double play_to_first_block(testing::StartRig& rig) {
  EngineState& st = rig.state();
  const uint64_t before = st.transport.position.load();
  const auto t0 = std::chrono::steady_clock::now();
  play(rig.engine->state);
  testing::wait_until([&] { return st.transport.position.load() != before; }, 5s, std::chrono::milliseconds(0));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  pause(st);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (bench::reference_client_requested(argc, argv, code)) return code;
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30.0;
  const auto period = static_cast<uint32_t>(argc > 2 ? std::max(16, std::atoi(argv[2])) : 256);
  // The engine plays into the server's own ports, so only its client and the reference run in this process.
  auto server = gw::jack_harness::JackServer::start({.sample_rate = testing::kStartRigRate, .period = period});
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error_text().c_str());
    return 1;
  }
  auto rig = std::make_unique<testing::StartRig>();
  rig->server = std::move(server).value();
  EngineStartOptions options;
  options.sweep_temp_files = false;
  options.device_layer = devices::make_rtaudio_layer();
  rig->engine = AudioEngine::start({}, std::move(options));
  auto opened = rig->engine->configure_outputs(
      rig->companion, {AudioRouteInput{"main", "JACK::system", RouteChannelMode::Stereo, {0, 1}}}, "main", std::nullopt,
      false);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error_text().c_str());
    return 1;
  }
  EngineState& st = rig->state();
  testing::load_rising_tone(st, 30.0);
  testing::wait_until([&] { return st.route_queues[0].len() >= 8192; }, 10s);
  std::this_thread::sleep_for(3s);  // past any wind-down after the load

  std::printf("JACK dummy server, 48000 Hz, period %u frames\n", period);
  bench::Window engine;
  engine.seconds = seconds;
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  engine.before = bench::thread_use(getpid(), self);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  engine.after = bench::thread_use(getpid(), self);
  engine.print("engine: song loaded, paused", true);
  bare_client(std::min(seconds, 10.0));

  std::vector<double> warm, rested;
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(50ms);
    warm.push_back(play_to_first_block(*rig));
    std::this_thread::sleep_for(3s);
    rested.push_back(play_to_first_block(*rig));
  }
  std::printf("play until the first mixed block, median of 7: %.3f ms right after a pause, %.3f ms after 3 s idle\n",
              median(warm), median(rested));
  return 0;
}

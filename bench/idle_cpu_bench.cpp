// Idle CPU of the engine on a JACK dummy server: a song loaded and paused, per thread, over a window; beside it
// the floor of a bare JACK client that is only active (an empty process callback) in the same run. Then how
// long a play takes until the mixer plays its first block: right after a pause and after a long idle spell.
//
//   idle_cpu_bench [seconds=30] [period=256]

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/engine/transport.h"
#include "audio/testing/jack_start_rig.h"

namespace {

using namespace gw::audio;
using namespace std::chrono_literals;

struct ThreadUse {
  uint64_t ns = 0;       // time on a CPU (the scheduler's own counter, first field of schedstat)
  uint64_t wakeups = 0;  // voluntary + involuntary context switches
};

uint64_t status_field(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Per thread "name tid". Clock ticks (10 ms) are too coarse for what an idle engine spends.
std::map<std::string, ThreadUse> thread_use() {
  std::map<std::string, ThreadUse> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name = read_text(task + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string status = read_text(task + "/status");
    ThreadUse use;
    use.ns = std::strtoull(read_text(task + "/schedstat").c_str(), nullptr, 10);
    use.wakeups = status_field(status, "voluntary_ctxt_switches") + status_field(status, "nonvoluntary_ctxt_switches");
    out[name + " " + e->d_name] = use;
  }
  closedir(dir);
  return out;
}

ThreadUse total(const std::map<std::string, ThreadUse>& m) {
  ThreadUse sum;
  for (const auto& [_, v] : m) {
    sum.ns += v.ns;
    sum.wakeups += v.wakeups;
  }
  return sum;
}

// Percent of one core the whole process spent over `seconds`, with the threads that spent anything.
double measure(const char* name, double seconds, bool per_thread) {
  const auto before = thread_use();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = thread_use();
  const ThreadUse b = total(before), a = total(after);
  const double percent = 100.0 * static_cast<double>(a.ns - b.ns) / 1e9 / seconds;
  std::printf("%-34s %7.4f %% of a core over %.0f s, %.2f wakeups/s\n", name, percent, seconds,
              static_cast<double>(a.wakeups - b.wakeups) / seconds);
  if (per_thread) {
    for (const auto& [thread, use] : after) {
      const auto old = before.find(thread);
      const ThreadUse was = old == before.end() ? ThreadUse{} : old->second;
      if (use.ns == was.ns && use.wakeups == was.wakeups) continue;
      std::printf("    %-30s %9.1f us/s %7.2f wakeups/s\n", thread.c_str(),
                  static_cast<double>(use.ns - was.ns) / 1e3 / seconds,
                  static_cast<double>(use.wakeups - was.wakeups) / seconds);
    }
  }
  return percent;
}

double bare_client(double seconds) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open("gw-bare", JackNoStartServer, &status);
  if (client == nullptr) return -1;
  jack_port_t* port = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(
      client,
      [](jack_nframes_t frames, void* arg) {
        auto* p = static_cast<jack_port_t*>(arg);
        std::fill_n(static_cast<float*>(jack_port_get_buffer(p, frames)), frames, 0.0f);
        return 0;
      },
      port);
  const auto t0 = std::chrono::steady_clock::now();
  jack_activate(client);
  const auto t1 = std::chrono::steady_clock::now();
  jack_connect(client, jack_port_name(port), "system:playback_1");
  const auto t2 = std::chrono::steady_clock::now();
  std::printf("reference: a JACK client's activation takes %.3f ms, connecting one port %.3f ms\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              std::chrono::duration<double, std::milli>(t2 - t1).count());
  std::this_thread::sleep_for(200ms);
  const double percent = measure("reference: bare active JACK client", seconds, false);
  jack_deactivate(client);
  jack_client_close(client);
  return percent;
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
      rig->companion, {AudioRouteInput{"main", "JACK::system", RouteChannelMode::Stereo, {0, 1}}}, "main",
      std::nullopt, false);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error_text().c_str());
    return 1;
  }
  EngineState& st = rig->state();
  testing::load_rising_tone(st, 30.0);
  testing::wait_until([&] { return st.route_queues[0].len() >= 8192; }, 10s);
  std::this_thread::sleep_for(3s);  // past any wind-down after the load

  std::printf("JACK dummy server, 48000 Hz, period %u frames\n", period);
  measure("engine: song loaded, paused", seconds, true);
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

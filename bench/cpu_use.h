#pragma once
// CPU time and wakeups of a process, per thread, from the scheduler's own counters; and a bare JACK client run
// as a process of its own, the reference the engine's figures stand beside.

#include <dirent.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct ThreadUse {
  uint64_t ns = 0;       // time on a CPU (first field of schedstat; clock ticks are far too coarse)
  uint64_t wakeups = 0;  // voluntary + involuntary context switches
  uint64_t faults = 0;   // page faults, minor and major
  uint64_t major = 0;    // of them, those that waited for the disk
};

// Fields 10 (minflt) and 12 (majflt) of a task's stat, counted after the command name: their sum, or with
// `major_only` the second.
inline uint64_t stat_faults(const std::string& stat, bool major_only = false) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size() && fields.size() < 12) {
    const size_t end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 10) return 0;
  if (major_only) return std::strtoull(fields[9].c_str(), nullptr, 10);
  return std::strtoull(fields[7].c_str(), nullptr, 10) + std::strtoull(fields[9].c_str(), nullptr, 10);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline uint64_t status_field(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10);
}

// Per thread of `pid`, keyed "name tid"; `skip_tid` (the measuring thread) is left out.
inline std::map<std::string, ThreadUse> thread_use(pid_t pid, pid_t skip_tid = 0) {
  std::map<std::string, ThreadUse> out;
  const std::string root = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == skip_tid) continue;
    const std::string task = root + "/" + e->d_name;
    std::string name = read_text(task + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string status = read_text(task + "/status");
    ThreadUse use;
    use.ns = std::strtoull(read_text(task + "/schedstat").c_str(), nullptr, 10);
    use.wakeups = status_field(status, "voluntary_ctxt_switches") + status_field(status, "nonvoluntary_ctxt_switches");
    const std::string stat = read_text(task + "/stat");
    use.faults = stat_faults(stat);
    use.major = stat_faults(stat, true);
    out[name + " " + e->d_name] = use;
  }
  closedir(dir);
  return out;
}

struct Window {
  std::map<std::string, ThreadUse> before, after;
  double seconds = 0;

  double percent() const { return 100.0 * static_cast<double>(total(after).ns - total(before).ns) / 1e9 / seconds; }
  double wakeups_per_second() const {
    return static_cast<double>(total(after).wakeups - total(before).wakeups) / seconds;
  }
  static ThreadUse total(const std::map<std::string, ThreadUse>& m) {
    ThreadUse sum;
    for (const auto& [_, v] : m) {
      sum.ns += v.ns;
      sum.wakeups += v.wakeups;
    }
    return sum;
  }
  void print(const char* name, bool per_thread) const {
    std::printf("%-44s %7.4f %% of a core over %.0f s, %8.2f wakeups/s\n", name, percent(), seconds,
                wakeups_per_second());
    if (!per_thread) return;
    for (const auto& [thread, use] : after) {
      const auto old = before.find(thread);
      const ThreadUse was = old == before.end() ? ThreadUse{} : old->second;
      if (use.ns == was.ns && use.wakeups == was.wakeups) continue;
      std::printf("    %-34s %9.1f us/s %8.2f wakeups/s %9.1f page faults/s (%.1f from disk)\n", thread.c_str(),
                  static_cast<double>(use.ns - was.ns) / 1e3 / seconds,
                  static_cast<double>(use.wakeups - was.wakeups) / seconds,
                  static_cast<double>(use.faults - was.faults) / seconds,
                  static_cast<double>(use.major - was.major) / seconds);
    }
  }
};

// Both processes over the same window, so a machine whose load drifts weighs on both alike.
inline std::pair<Window, Window> measure_side_by_side(pid_t a, pid_t a_skip, pid_t b, double seconds) {
  Window wa, wb;
  wa.seconds = wb.seconds = seconds;
  wa.before = thread_use(a, a_skip);
  wb.before = thread_use(b);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  wa.after = thread_use(a, a_skip);
  wb.after = thread_use(b);
  return {wa, wb};
}

// The reference: a JACK client that copies one prepared buffer into each of `ports` output ports every period,
// connected to system:playback_1 ... Runs until the parent ends it.
inline int run_reference_client(int ports) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open("gw-reference", JackNoStartServer, &status);
  if (client == nullptr) return 1;
  struct Ports {
    std::vector<jack_port_t*> out;
    std::vector<float> source;
  };
  static Ports p;  // lives as long as the process
  for (int i = 0; i < ports; ++i) {
    const std::string name = "out_" + std::to_string(i + 1);
    p.out.push_back(jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
  }
  p.source.assign(8192, 0.0f);
  for (size_t i = 0; i < p.source.size(); ++i) p.source[i] = 0.01f * static_cast<float>(i % 97) / 97.0f;
  jack_set_process_callback(
      client,
      [](jack_nframes_t frames, void*) {
        const jack_nframes_t n = std::min<jack_nframes_t>(frames, static_cast<jack_nframes_t>(p.source.size()));
        for (jack_port_t* port : p.out) {
          std::copy_n(p.source.data(), n, static_cast<float*>(jack_port_get_buffer(port, frames)));
        }
        return 0;
      },
      nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  if (jack_activate(client) != 0) return 1;
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < ports; ++i) {
    const std::string sink = "system:playback_" + std::to_string(i + 1);
    jack_connect(client, jack_port_name(p.out[static_cast<size_t>(i)]), sink.c_str());
  }
  const auto t2 = std::chrono::steady_clock::now();
  std::printf("reference: a JACK client's activation takes %.3f ms, connecting %d ports %.3f ms\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), ports,
              std::chrono::duration<double, std::milli>(t2 - t1).count());
  std::fflush(stdout);
  for (;;) pause();
}

// Starts this executable again as the reference client.
inline pid_t spawn_reference_client(int ports) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string count = std::to_string(ports);
    execl("/proc/self/exe", "reference", "--reference-client", count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Handles the `--reference-client N` form of a benchmark's command line; true when this process is the client.
inline bool reference_client_requested(int argc, char** argv, int& exit_code) {
  if (argc < 3 || std::string(argv[1]) != "--reference-client") return false;
  exit_code = run_reference_client(std::atoi(argv[2]));
  return true;
}

}  // namespace bench

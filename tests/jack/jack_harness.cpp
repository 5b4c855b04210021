/*
 * Runs a jackd with the dummy driver as a child process, records what reaches a client on it, and
 * finds a known signal in the recording. Starting a server forks jackd and then polls with a probe
 * client until it is accepted; stopping ends the process, and destruction also frees its registry
 * slot and log. A capture allocates everything before activation, because JACK's process thread
 * then fills its buffers and cycle table while test threads read them through two atomic counts.
 * Clients of a server must be closed before that server is destroyed.
 */
#include "jack_harness.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace gw::jack_harness {
namespace {

namespace fs = std::filesystem;

// Installed for the whole process, since the probes in accepts_clients are refused repeatedly
// while a server comes up and libjack would print each refusal.
void quiet_jack(const char*) {}

// The pid separates test processes, the counter separates servers within one, and the random part
// covers a pid that is used again. Process 4711 might get "gw-test-4711-0-3fa" first; the counter
// is written before std::hex applies, so it stays decimal.
std::string unique_server_name() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  std::ostringstream name;
  name << "gw-test-" << getpid() << "-" << counter++ << "-" << std::hex << (random() & 0xffff);
  return name.str();
}

// An empty PATH entry means the current directory, as in a shell. The result is empty when no
// directory holds an executable of that name.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once the server accepts a client.
bool accepts_clients(const std::string& server) {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("gw-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                          &status, server.c_str());
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

// libdb, under JACK's metadata store, keeps allocations when another server of the same user removes the
// store's files; that is the library's, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdb-5.3.so\n"; }

// JACK takes a plain function and a pointer; the pointer is the capture that open() registered,
// which must outlive the client's activation.
int capture_process(jack_nframes_t frames, void* self) { return static_cast<JackCapture*>(self)->process(frames); }

void capture_latency(jack_latency_callback_mode_t mode, void* self) {
  static_cast<JackCapture*>(self)->report_latency(mode);
}

}  // namespace

// ---- server ----

namespace {

// The server table of every JACK server on the machine holds a few slots only, and a server that did not shut
// down cleanly keeps its slot until a server of the same name starts again.
constexpr std::string_view kRegistry = "/dev/shm/jack-shm-registry";
// Looked for in jackd's log by start(), which takes it as a reason to try again rather than to
// fail.
constexpr std::string_view kTooManyServers = "Too many servers already active";

// The colons on both sides make the whole name match: "gw-test-7-0-a" is not found in an entry for
// "gw-test-7-0-ab". An unreadable table counts as not registered.
bool registered(const std::string& server) {
  const std::string table = read_file(std::string(kRegistry));
  return table.find(":" + server + ":") != std::string::npos;
}

// Starts jackd with the test process as its parent; it receives SIGTERM when the test process dies.
Result<pid_t> spawn_jackd(const std::string& name, const JackServerOptions& options, const std::string& log_path) {
  const std::string jackd = find_on_path("jackd");
  if (jackd.empty()) return err("jackd is not installed");
  // Options before "-d" belong to jackd itself and those after "dummy" to the driver, so the order
  // of the groups matters.
  std::vector<std::string> args = {jackd, "--no-realtime",
                                   "-n",  name,
                                   "-t",  std::to_string(options.client_timeout.count()),
                                   "-d",  "dummy",
                                   "-r",  std::to_string(options.sample_rate),
                                   "-p",  std::to_string(options.period),
                                   "-P",  std::to_string(options.playback_channels),
                                   "-C",  std::to_string(options.capture_channels)};
  // These pointers lead into the strings of `args`, which must stay unchanged until exec. The
  // array is built before the fork because the child may not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return err(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal would never arrive; the
    // changed parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    // O_TRUNC leaves only the latest run in the log when a server of the same name is started
    // again.
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (null >= 0) dup2(null, 0);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers the child
    // copied from the test process. The parent has its pid already and learns of the failure only
    // by the child's exit.
    _exit(127);
  }
  return pid;
}

// On true the exit status has been collected and the pid may be given to another process, so it
// must not be signalled again. A zero timeout still checks once.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// False when the process had to be killed after the timeout.
bool end_process(pid_t pid, int signal, std::chrono::milliseconds timeout) {
  kill(pid, signal);
  if (reap(pid, timeout)) return true;
  kill(pid, SIGKILL);
  int status = 0;
  // This wait has no timeout because SIGKILL cannot be caught or ignored.
  waitpid(pid, &status, 0);
  return false;
}

// Gives back the table slot of a server that died without unregistering: a server of the same name takes the
// stale slot over and releases it when it stops cleanly. Clients of the dead server must be closed by then:
// one that meets the new server's memory under the old names crashes.
void reclaim_slot(const std::string& name, const JackServerOptions& options, const std::string& log_path) {
  // A server that stopped cleanly has left the table, so the usual case ends here without starting
  // a second jackd.
  if (!registered(name)) return;
  auto pid = spawn_jackd(name, options, log_path);
  if (!pid.ok()) return;
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (!accepts_clients(name) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The replacement ended by itself and has just been collected here, so end_process must not be
    // called on its pid.
    if (waitpid(*pid, &status, WNOHANG) == *pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)end_process(*pid, SIGTERM, options.stop_timeout);
}

}  // namespace

// Runs once per process, and later calls return the first outcome. The new mount namespace covers
// the calling thread and the threads and children it creates afterwards; threads already running
// keep the old one.
Status isolate_shared_memory() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] {
    // The mounts are made private before the tmpfs goes over /dev/shm; with shared propagation the
    // new mount would also appear in the host's namespace.
    if (unshare(CLONE_NEWNS) != 0) {
      outcome = err(std::string("unshare: ") + std::strerror(errno));
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("gw-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
      outcome = err(std::string("mount: ") + std::strerror(errno));
    }
  });
  return outcome;
}

Result<std::unique_ptr<JackServer>> JackServer::start(JackServerOptions options) {
  jack_set_error_function(&quiet_jack);
  jack_set_info_function(&quiet_jack);
  // Without root the host's /dev/shm serves, shared with every other server on the machine.
  if (options.private_shared_memory) (void)isolate_shared_memory();
  // One deadline covers all attempts together, so retries for a free slot do not extend the start
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  for (;;) {
    // Without a fixed name each attempt takes a new one, so a retry does not meet what the
    // previous attempt left.
    std::string name = options.name.empty() ? unique_server_name() : options.name;
    const std::string log_path = (fs::temp_directory_path() / ("gw-jackd-" + name + ".log")).string();
    GW_TRY(const pid_t pid, spawn_jackd(name, options, log_path));
    // From here the object owns the process: each later way out of this iteration stops it and
    // removes its log.
    std::unique_ptr<JackServer> server(new JackServer(name, pid, log_path, options));
    std::string failure;
    while (!accepts_clients(name)) {
      if (!server->running()) {
        // The log is copied now because the server's destructor deletes the file before the caller
        // sees the error.
        failure = read_file(log_path);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        failure = "jackd did not accept clients in time";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (failure.empty()) {
      // Clients that name no server, such as those of clients_on_server, find this one through the
      // variable. It is process-wide, so the latest server started with this option wins.
      if (options.export_default_server) setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
      return server;
    }
    (void)server->stop();
    // Other test processes may hold every slot of the machine's server table for a moment.
    if (failure.find(kTooManyServers) != std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return err("jackd did not start: " + failure);
  }
}

JackServer::~JackServer() {
  (void)stop();
  // The order matters: the slot is stale only once the process has ended, and reclaiming it may
  // start a jackd that writes the same log, so the log is removed last.
  reclaim_slot(name_, options_, log_path_);
  std::error_code ignored;
  fs::remove(log_path_, ignored);
}

// Not a pure query: it collects the exit status of a server that has ended. `reaped_` remembers
// that, since the pid must not be waited for or signalled afterwards.
bool JackServer::running() {
  if (reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

Status JackServer::stop(int signal) {
  // Only the first call acts, so the destructor may follow an explicit stop, and a signal given to
  // a later call has no effect.
  if (stopped_) return {};
  stopped_ = true;
  if (running()) killed_ = !end_process(pid_, signal, options_.stop_timeout);
  reaped_ = true;
  if (options_.export_default_server) {
    const char* current = std::getenv("JACK_DEFAULT_SERVER");
    // The variable is removed only while it still names this server; one started later may have
    // put its own name there.
    if (current != nullptr && name_ == current) unsetenv("JACK_DEFAULT_SERVER");
  }
  // A killed server leaves its semaphores behind; they carry its unique name.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ignored))
    if (entry.path().filename().string().find(name_) != std::string::npos) fs::remove(entry.path(), ignored);
  return {};
}

// ---- capture ----

Result<std::unique_ptr<JackCapture>> JackCapture::open(JackCaptureOptions options) {
  jack_set_error_function(&quiet_jack);
  if (options.channels == 0) return err("capture needs at least one channel");
  std::unique_ptr<JackCapture> capture(new JackCapture());
  jack_status_t status{};
  int flags = JackNoStartServer;
  // libjack reads the server name argument only when this flag is set; otherwise the default
  // server is used.
  if (!options.server.empty()) flags |= JackServerName;
  capture->client_ = jack_client_open(options.client_name.c_str(), static_cast<jack_options_t>(flags), &status,
                                      options.server.c_str());
  if (capture->client_ == nullptr) return err("cannot open a JACK client (status " + std::to_string(status) + ")");
  // JACK may alter a name that is already taken, so port_name() must build on the name actually
  // given.
  capture->client_name_ = jack_get_client_name(capture->client_);
  capture->capacity_ = options.capacity_frames;
  // Sized once so that process() never allocates. A capacity of 48000 frames gives 48000 / 16 + 16
  // = 3016 entries; the extra 16 cover rounding and very small captures.
  capture->cycles_.resize(options.capacity_frames / 16 + 16);  // JACK periods are at least 16 frames
  capture->playback_latency_frames_ = options.playback_latency_frames;
  for (uint16_t c = 0; c < options.channels; ++c) {
    const std::string port = "in_" + std::to_string(c + 1);
    jack_port_t* p = jack_port_register(capture->client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (p == nullptr) return err("cannot register JACK port " + port);
    capture->ports_.push_back(p);
    capture->buffers_.emplace_back(options.capacity_frames, 0.0f);
  }
  // Both callbacks have to be in place before jack_activate, after which JACK may call them from
  // its own threads.
  jack_set_process_callback(capture->client_, &capture_process, capture.get());
  jack_set_latency_callback(capture->client_, &capture_latency, capture.get());
  if (jack_activate(capture->client_) != 0) return err("cannot activate the JACK capture client");
  jack_recompute_total_latencies(capture->client_);
  return capture;
}

JackCapture::~JackCapture() {
  if (client_ == nullptr) return;
  // Deactivating first ends the process calls, which write into the buffers this object is about
  // to free.
  jack_deactivate(client_);
  jack_client_close(client_);
}

std::string JackCapture::port_name(uint16_t channel) const {
  return client_name_ + ":in_" + std::to_string(channel + 1);
}

uint32_t JackCapture::sample_rate() const { return jack_get_sample_rate(client_); }
uint32_t JackCapture::period() const { return jack_get_buffer_size(client_); }

Status JackCapture::connect(const std::string& source_port, uint16_t channel) {
  if (channel >= ports_.size()) return err("no capture channel " + std::to_string(channel));
  const int result = jack_connect(client_, source_port.c_str(), port_name(channel).c_str());
  // EEXIST means the ports are connected already, which is the state asked for.
  if (result != 0 && result != EEXIST) return err("cannot connect " + source_port + " to " + port_name(channel));
  return {};
}

// Taps the signal that reaches other ports: whatever feeds sink_ports[k] is also connected to
// capture channel k, and JACK mixes several sources. All sinks share one deadline, and more sinks
// than channels ends in connect()'s error.
Status JackCapture::follow(const std::vector<std::string>& sink_ports, std::chrono::milliseconds timeout) {
  // Another client's fresh connections reach this client's view of the graph a little later.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t k = 0; k < sink_ports.size(); ++k) {
    jack_port_t* sink = jack_port_by_name(client_, sink_ports[k].c_str());
    if (sink == nullptr) return err("no JACK port " + sink_ports[k]);
    const char** sources = nullptr;
    while ((sources = jack_port_get_all_connections(client_, sink)) == nullptr) {
      if (std::chrono::steady_clock::now() >= deadline) return err("nothing feeds " + sink_ports[k]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The status is held until the port list is freed, so a failed connection does not leak the
    // list.
    Status connected;
    for (const char** s = sources; *s != nullptr && connected.ok(); ++s)
      connected = connect(*s, static_cast<uint16_t>(k));
    jack_free(sources);
    GW_TRY_STATUS(connected);
  }
  return {};
}

// Recording continues behind the frames already written; nothing is reset, so a second start
// appends to the first take.
void JackCapture::start() { recording_.store(true); }
void JackCapture::stop() { recording_.store(false); }
// The acquire pairs with the release in process(): the samples below the returned count are
// complete.
size_t JackCapture::frames() const { return written_.load(std::memory_order_acquire); }

std::vector<float> JackCapture::channel(uint16_t channel) const {
  const size_t n = frames();
  if (channel >= buffers_.size()) return {};
  // The buffers have their full capacity from the start, so the recorded length comes from the
  // frame count and not from their size.
  return std::vector<float>(buffers_[channel].begin(), buffers_[channel].begin() + static_cast<ptrdiff_t>(n));
}

void JackCapture::report_latency(int mode) {
  // The client has only inputs and stands in for a playback device, so it has a playback latency
  // to report but no capture latency.
  if (mode != JackPlaybackLatency) return;
  jack_latency_range_t range{playback_latency_frames_, playback_latency_frames_};
  for (jack_port_t* port : ports_) jack_port_set_latency_range(port, JackPlaybackLatency, &range);
}

uint32_t JackCapture::playback_latency() const {
  if (ports_.empty()) return 0;
  jack_latency_range_t range{};
  jack_port_get_latency_range(ports_[0], JackPlaybackLatency, &range);
  return range.min;
}

const JackCapture::Cycle* JackCapture::cycle_of(size_t frame) const {
  const size_t count = cycle_count_.load(std::memory_order_acquire);
  if (frame >= frames() || count == 0) return nullptr;
  const auto end = cycles_.begin() + static_cast<ptrdiff_t>(count);
  // Finds the first cycle that starts after the frame; the one before it holds the frame. With
  // cycles at 0, 256 and 512, frame 300 finds 512 and steps back to 256.
  const auto after =
      std::upper_bound(cycles_.begin(), end, frame, [](size_t f, const Cycle& c) { return f < c.first_frame; });
  return &*(after - 1);
}

std::vector<std::chrono::steady_clock::time_point> JackCapture::cycle_starts() const {
  std::vector<std::chrono::steady_clock::time_point> starts;
  const size_t count = cycle_count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    // Cycles without a usable server reading are left out, so positions in the result need not
    // match cycle numbers.
    if (cycles_[i].began) starts.push_back(*cycles_[i].began);
  }
  return starts;
}

std::optional<size_t> JackCapture::cycle_start(size_t frame) const {
  const Cycle* cycle = cycle_of(frame);
  if (cycle == nullptr) return std::nullopt;
  return cycle->first_frame;
}

std::optional<std::chrono::steady_clock::time_point> JackCapture::frame_instant(size_t frame) const {
  const Cycle* found = cycle_of(frame);
  if (found == nullptr) return std::nullopt;
  const Cycle& cycle = *found;
  // Frame 300 of a cycle that begins at 256 lies 44 frames in, about 0.92 ms at 48000 Hz. Without
  // a reading of the cycle's start, the moment process() was called serves as the base.
  const std::chrono::duration<double> into(static_cast<double>(frame - cycle.first_frame) / sample_rate());
  return cycle.began.value_or(cycle.handed_over) +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(into);
}

// Runs on JACK's process thread, so it only fills storage that open() allocated.
int JackCapture::process(uint32_t frames) {
  if (!recording_.load(std::memory_order_relaxed)) return 0;
  const size_t at = written_.load(std::memory_order_relaxed);
  // The last cycle is cut to the room left: with a capacity of 1000 and 768 frames written, a
  // period of 256 adds 232.
  const size_t n = std::min<size_t>(frames, capacity_ - at);
  const size_t cycle = cycle_count_.load(std::memory_order_relaxed);
  // When the table is full the samples are still recorded, but their frames are then counted to
  // the last cycle in it.
  if (cycle < cycles_.size()) {
    jack_nframes_t frame_time = 0;
    jack_time_t start = 0;
    jack_time_t next = 0;
    float period = 0;
    // The two clocks are read back to back so that a distance measured on JACK's clock can be
    // carried over to steady_clock.
    const jack_time_t server_now = jack_get_time();
    const auto now = std::chrono::steady_clock::now();
    const jack_time_t length =
        jack_time_t{frames} * 1'000'000U / std::max<jack_nframes_t>(jack_get_sample_rate(client_), 1);
    cycles_[cycle] = {at, now, std::nullopt};
    // As the engine's JACK host reads it: a start more than a cycle ahead of the server's now, or a second
    // old, is no reading.
    if (jack_get_cycle_times(client_, &frame_time, &start, &next, &period) == 0) {
      // The times are unsigned, so the order is tested before subtracting. At 48000 Hz a period of
      // 256 lasts 5333 µs: a start 2000 µs ahead is accepted, one 6000 µs ahead is not.
      if (start > server_now && start - server_now <= length) {
        cycles_[cycle].began = now + std::chrono::microseconds(start - server_now);
      } else if (start <= server_now && server_now - start <= 1'000'000U) {
        cycles_[cycle].began = now - std::chrono::microseconds(server_now - start);
      }
    }
    // Published only after the entry is complete, because readers look at entries below this
    // count.
    cycle_count_.store(cycle + 1, std::memory_order_release);
  }
  for (size_t c = 0; c < ports_.size(); ++c) {
    const auto* in = static_cast<const float*>(jack_port_get_buffer(ports_[c], frames));
    std::copy(in, in + n, buffers_[c].begin() + static_cast<ptrdiff_t>(at));
  }
  // Stored after all channels are copied, so a reader never counts frames that are missing from a
  // channel.
  written_.store(at + n, std::memory_order_release);
  if (at + n == capacity_) recording_.store(false, std::memory_order_relaxed);
  return 0;
}

// ---- matching ----

SignalMatch best_match(std::span<const float> haystack, std::span<const float> needle) {
  SignalMatch best;
  if (needle.empty() || haystack.size() < needle.size()) return best;
  double needle_energy = 0;
  for (float x : needle) needle_energy += double(x) * x;
  double window_energy = 0;
  for (size_t i = 0; i < needle.size(); ++i) window_energy += double(haystack[i]) * haystack[i];
  // Tries every offset with a full dot product, so the cost grows with the haystack's length times
  // the needle's.
  for (size_t offset = 0; offset + needle.size() <= haystack.size(); ++offset) {
    if (offset > 0) {
      const double out = haystack[offset - 1], in = haystack[offset + needle.size() - 1];
      // The energy slides along instead of being summed anew: with a needle of 3, offset 1 drops
      // sample 0 and adds sample 3. Rounding could take it below zero, hence the floor.
      window_energy = std::max(0.0, window_energy - out * out + in * in);
    }
    // A silent window or needle has no direction to compare and would divide by zero.
    if (window_energy <= 0 || needle_energy <= 0) continue;
    double dot = 0;
    for (size_t i = 0; i < needle.size(); ++i) dot += double(haystack[offset + i]) * needle[i];
    // Dividing by both energies makes the score independent of gain: needle {1, 2} against {2, 4}
    // gives 10 / sqrt(20 * 5) = 1. An inverted copy scores -1.
    const double score = dot / std::sqrt(window_energy * needle_energy);
    // The strict comparison keeps the earliest of equally good offsets.
    if (score > best.score) best = {offset, score};
  }
  return best;
}

// Asks the default server which of the names are open, and returns those in the order given.
Result<std::vector<std::string>> clients_on_server(std::span<const std::string> clients) {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("gw-probe", JackNoStartServer, &status);
  if (probe == nullptr) return err("the probe client could not open on the JACK server");
  std::vector<std::string> present;
  for (const auto& client : clients) {
    // The returned string belongs to the caller and is freed with jack_free; null means the server
    // has no client of that name.
    char* uuid = jack_get_uuid_for_client_name(probe, client.c_str());
    if (uuid == nullptr) continue;
    jack_free(uuid);
    present.push_back(client);
  }
  jack_client_close(probe);
  return present;
}

}  // namespace gw::jack_harness

#pragma once
// Test peers on a JACK dummy server: a private server per test run, a client that records what ports play,
// and a matcher that finds a known signal in a recording.
//
//   auto server = JackServer::start({});          // unique name, exported as JACK_DEFAULT_SERVER
//   auto capture = JackCapture::open({.channels = 2});
//   ... play something, then (*capture)->follow({"system:playback_1", "system:playback_2"}) or connect(...)
//   (*capture)->start(); ...; auto left = (*capture)->channel(0);
//   auto m = best_match(left, expected);          // m.offset, m.score
//   auto when = (*capture)->frame_instant(m.offset); // the steady_clock instant that frame was handed over
//
// The capture client has input ports, so it is itself an output device of the JACK host ("JACK::<client>"):
// a stream opened on it is recorded exactly, channel for channel.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace gw::jack_harness {

struct JackServerOptions {
  std::string name;  // empty: unique per process and call
  uint32_t sample_rate = 48000;
  uint32_t period = 256;
  uint16_t playback_channels = 2;
  uint16_t capture_channels = 2;
  std::chrono::milliseconds client_timeout{5000};  // jackd -t: generous, tests share a loaded machine
  std::chrono::milliseconds start_timeout{30000};
  std::chrono::milliseconds stop_timeout{5000};  // then SIGKILL
  bool export_default_server = true;             // set JACK_DEFAULT_SERVER for clients of this process
  // JACK servers of one user share /dev/shm: a table of eight slots and a metadata store that the first
  // server to stop deletes under the others, so clients of parallel tests fail to open. The first start
  // gives the process a /dev/shm of its own (needs root; call it from the test's main thread, which then
  // passes the private view on to every thread and process it starts).
  bool private_shared_memory = true;
};

Status isolate_shared_memory();

class JackServer {
 public:
  // Starts `jackd --no-realtime -n NAME -d dummy ...` and waits until it accepts clients.
  static Result<std::unique_ptr<JackServer>> start(JackServerOptions options);
  ~JackServer();  // stop(), then frees the server's slot in the machine's server table if it died holding it

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  bool running();

  // Ends the server by its pid with `signal` (SIGKILL after the stop timeout) and reaps it. Later calls do
  // nothing. Clients may outlive the server; close them before the JackServer object goes.
  Status stop(int signal = 15);
  // True when stop() had to kill the server: it had not ended within the stop timeout.
  bool killed() const { return killed_; }

 private:
  JackServer(std::string name, pid_t pid, std::string log_path, JackServerOptions options)
      : name_(std::move(name)), pid_(pid), log_path_(std::move(log_path)), options_(std::move(options)) {}

  std::string name_;
  pid_t pid_;
  std::string log_path_;
  JackServerOptions options_;
  bool reaped_ = false;
  bool stopped_ = false;
  bool killed_ = false;
};

struct JackCaptureOptions {
  std::string server;  // empty: JACK_DEFAULT_SERVER
  std::string client_name = "gw-capture";
  uint16_t channels = 2;
  size_t capacity_frames = 48000 * 30;  // recording stops when full
  // Playback latency the input ports report to the graph: a stream that plays into this client then sees an
  // output device that is heard this many frames after its cycle.
  uint32_t playback_latency_frames = 0;
};

class JackCapture {
 public:
  static Result<std::unique_ptr<JackCapture>> open(JackCaptureOptions options);
  ~JackCapture();

  const std::string& client_name() const { return client_name_; }  // as the server granted it
  std::string port_name(uint16_t channel) const;                   // "client:in_1", ...
  uint32_t sample_rate() const;
  uint32_t period() const;

  Status connect(const std::string& source_port, uint16_t channel);
  // Channel k records whatever feeds sink_ports[k] ("system:playback_1", ...), waiting for a first source.
  Status follow(const std::vector<std::string>& sink_ports,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // Recording runs from the first cycle after start() until stop() or until the capacity is used up.
  void start();
  void stop();
  size_t frames() const;
  std::vector<float> channel(uint16_t channel) const;

  // When recorded frame `frame` was handed over: its cycle's start by the server's frame clock (see
  // cycle_starts; where the server gives no plausible start, the instant this client's process call for the
  // cycle ran), plus the frame's place in the cycle. A loaded dummy server runs periods behind its ideal
  // timeline; the engine's JACK host places its starts on that timeline too. Nothing for a frame not yet
  // recorded.
  std::optional<std::chrono::steady_clock::time_point> frame_instant(size_t frame) const;
  // When recorded cycles began by the server's own frame clock, carried onto steady_clock by the reading's age
  // on the server's clock: the instant the server holds the cycle's first frame to go out at. Only cycles whose
  // start the server's estimate gives plausibly (not more than a cycle ahead of its now, not a second old).
  std::vector<std::chrono::steady_clock::time_point> cycle_starts() const;
  // The first recorded frame of the cycle that recorded `frame`.
  std::optional<size_t> cycle_start(size_t frame) const;
  // The playback latency the server reports for the input ports, in frames.
  uint32_t playback_latency() const;

  // Called on JACK's process thread.
  int process(uint32_t frames);
  void report_latency(int mode);

 private:
  JackCapture() = default;

  jack_client_t* client_ = nullptr;
  std::string client_name_;
  std::vector<jack_port_t*> ports_;
  std::vector<std::vector<float>> buffers_;  // allocated up front; the process thread only copies into them
  size_t capacity_ = 0;
  std::atomic<bool> recording_{false};
  std::atomic<size_t> written_{0};

  // One entry per recorded cycle: its first recorded frame and when its process call ran.
  struct Cycle {
    size_t first_frame;
    std::chrono::steady_clock::time_point handed_over;
    std::optional<std::chrono::steady_clock::time_point> began;  // by the server's frame clock
  };
  std::vector<Cycle> cycles_;  // allocated up front
  const Cycle* cycle_of(size_t frame) const;
  std::atomic<size_t> cycle_count_{0};
  uint32_t playback_latency_frames_ = 0;
};

struct SignalMatch {
  size_t offset = 0;  // where in the haystack the needle starts
  double score = 0;   // normalised correlation at that offset, 1 for an exact copy
};

// The offset at which `needle` correlates best with `haystack` (brute force: keep the needle short).
SignalMatch best_match(std::span<const float> haystack, std::span<const float> needle);

// Which of `clients` are on the default server now, in their order, asked through a client of its own.
Result<std::vector<std::string>> clients_on_server(std::span<const std::string> clients);

}  // namespace gw::jack_harness

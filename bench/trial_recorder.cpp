// The stage trial's recorder: a JACK client that records two input ports into a 16-bit WAV file and notes the
// server's frame time of every block it gets, so that what it missed is told apart from what was silent.
//
//   gw_trial_recorder OUT.wav SECONDS [PORT...]
//
// Connects its inputs to the given ports, prints "READY" once they are live and records until SECONDS have
// passed on the server's clock, stdin ends or SIGINT/SIGTERM. Ends by printing one JSON line:
//   {"frames": F, "rate": R, "firstFrameTime": T, "xruns": X, "lostBlocks": L, "gaps": [[at, missing], ...]}
// F frames were written; the server's frame time of the file's frame i is T + i plus the missing frames of
// every gap at or before i. A gap is a break in the blocks' frame times: blocks this client dropped because
// its writer fell behind (counted in L) or cycles the server never ran it for (an xrun, counted in X).
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kChannels = 2;
constexpr double kRingSeconds = 30.0;  // how long the writer may fall behind before blocks are lost

struct Block {
  std::uint32_t frame_time = 0;
  std::uint32_t frames = 0;
};

// One producer (the process callback), one consumer (the writer). Block k's samples are at k % blocks, one
// server period per channel.
struct Recorder {
  jack_client_t* client = nullptr;
  jack_port_t* ports[kChannels] = {};
  std::uint32_t period = 0;
  std::vector<Block> blocks;
  std::vector<float> samples;
  std::atomic<std::uint64_t> written{0};  // blocks pushed
  std::atomic<std::uint64_t> read{0};     // blocks taken
  std::atomic<std::uint64_t> lost_blocks{0};
  std::atomic<std::uint64_t> xruns{0};

  float* channel(std::uint64_t block, int c) {
    return samples.data() + ((block % blocks.size()) * kChannels + static_cast<std::size_t>(c)) * period;
  }
};

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested.store(true); }

int process(jack_nframes_t frames, void* arg) {
  auto& self = *static_cast<Recorder*>(arg);
  const std::uint64_t w = self.written.load(std::memory_order_relaxed);
  if (frames > self.period || w - self.read.load(std::memory_order_acquire) >= self.blocks.size()) {
    self.lost_blocks.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  Block& block = self.blocks[w % self.blocks.size()];
  block.frame_time = jack_last_frame_time(self.client);
  block.frames = frames;
  for (int c = 0; c < kChannels; ++c) {
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self.ports[c], frames));
    std::memcpy(self.channel(w, c), in, frames * sizeof(float));
  }
  self.written.store(w + 1, std::memory_order_release);
  return 0;
}

int on_xrun(void* arg) {
  static_cast<Recorder*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void put_u32(std::FILE* f, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

void put_u16(std::FILE* f, std::uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  std::fwrite(b, 1, 2, f);
}

void write_header(std::FILE* f, std::uint32_t rate, std::uint64_t frames) {
  const auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames * kChannels * 2, 0xFFFFFFF0U - 36));
  std::fseek(f, 0, SEEK_SET);
  std::fwrite("RIFF", 1, 4, f);
  put_u32(f, 36 + bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put_u32(f, 16);
  put_u16(f, 1);
  put_u16(f, kChannels);
  put_u32(f, rate);
  put_u32(f, rate * kChannels * 2);
  put_u16(f, kChannels * 2);
  put_u16(f, 16);
  std::fwrite("data", 1, 4, f);
  put_u32(f, bytes);
}

std::int16_t to_pcm(float v) {
  const float clipped = std::clamp(v, -1.0F, 1.0F);
  return static_cast<std::int16_t>(clipped * 32767.0F);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gw_trial_recorder OUT.wav SECONDS [PORT...]\n");
    return 2;
  }
  const std::string out = argv[1];
  const double seconds = std::stod(argv[2]);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  std::FILE* file = std::fopen(out.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "gw_trial_recorder: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  Recorder self;
  jack_status_t status{};
  self.client = jack_client_open("gw-trial-recorder", JackNoStartServer, &status);
  if (self.client == nullptr) {
    std::fprintf(stderr, "gw_trial_recorder: no JACK server (status 0x%x)\n", static_cast<unsigned>(status));
    return 1;
  }
  const std::uint32_t rate = jack_get_sample_rate(self.client);
  self.period = jack_get_buffer_size(self.client);
  self.blocks.resize(std::max<std::size_t>(64, static_cast<std::size_t>(kRingSeconds * rate / self.period)));
  self.samples.resize(self.blocks.size() * kChannels * self.period);
  write_header(file, rate, 0);
  for (int c = 0; c < kChannels; ++c) {
    const std::string name = "in_" + std::to_string(c + 1);
    self.ports[c] = jack_port_register(self.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (self.ports[c] == nullptr) {
      std::fprintf(stderr, "gw_trial_recorder: cannot register %s\n", name.c_str());
      return 1;
    }
  }
  jack_set_process_callback(self.client, process, &self);
  jack_set_xrun_callback(self.client, on_xrun, &self);
  if (jack_activate(self.client) != 0) {
    std::fprintf(stderr, "gw_trial_recorder: cannot activate\n");
    return 1;
  }
  for (int i = 3; i < argc && i - 3 < kChannels; ++i) {
    if (jack_connect(self.client, argv[i], jack_port_name(self.ports[i - 3])) != 0) {
      std::fprintf(stderr, "gw_trial_recorder: cannot connect %s\n", argv[i]);
      return 1;
    }
  }
  std::thread stdin_watch([] {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {}
    stop_requested.store(true);
  });
  stdin_watch.detach();
  std::printf("READY\n");
  std::fflush(stdout);

  const auto limit = static_cast<std::uint64_t>(seconds * rate);
  std::uint64_t frames = 0;
  bool started = false;
  std::uint32_t first_frame_time = 0;
  std::uint32_t expected = 0;
  std::vector<std::pair<std::uint64_t, std::int64_t>> gaps;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(self.period) * kChannels);
  while (frames < limit) {
    const std::uint64_t r = self.read.load(std::memory_order_relaxed);
    if (r == self.written.load(std::memory_order_acquire)) {
      if (stop_requested.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const Block& block = self.blocks[r % self.blocks.size()];
    if (!started) {
      started = true;
      first_frame_time = block.frame_time;
    } else if (block.frame_time != expected) {
      // Frame times wrap at 2^32: the difference in that ring is the frames missing.
      gaps.emplace_back(frames, static_cast<std::int32_t>(block.frame_time - expected));
    }
    expected = block.frame_time + block.frames;
    for (std::uint32_t i = 0; i < block.frames; ++i)
      for (int c = 0; c < kChannels; ++c) pcm[i * kChannels + c] = to_pcm(self.channel(r, c)[i]);
    std::fwrite(pcm.data(), sizeof(std::int16_t), static_cast<std::size_t>(block.frames) * kChannels, file);
    frames += block.frames;
    self.read.store(r + 1, std::memory_order_release);
  }
  jack_deactivate(self.client);
  jack_client_close(self.client);
  write_header(file, rate, frames);
  std::fclose(file);

  std::printf(
      "{\"frames\": %llu, \"rate\": %u, \"firstFrameTime\": %u, \"xruns\": %llu, \"lostBlocks\": %llu, \"gaps\": [",
      static_cast<unsigned long long>(frames), rate, first_frame_time,
      static_cast<unsigned long long>(self.xruns.load()), static_cast<unsigned long long>(self.lost_blocks.load()));
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    std::printf("%s[%llu, %lld]", i == 0 ? "" : ", ", static_cast<unsigned long long>(gaps[i].first),
                static_cast<long long>(gaps[i].second));
  }
  std::printf("]}\n");
  return 0;
}

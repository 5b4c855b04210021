// Loading a song of 16 five-minute FLAC stems (decode + resample to 48 kHz f32 into the cache, as a load does),
// against the ffmpeg command-line tool converting the same 16 files to f32 files in the same folder with the same
// number of conversions at once. Prints the median of several runs of each and the ratio (ours / ffmpeg).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/decode/pcm_cache.h"
#include "audio/engine/engine_state.h"
#include "audio/facade/loading.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  constexpr int kStems = 16;
  std::string tmpl = (std::filesystem::temp_directory_path() / "gw-load-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path out = dir / "out";
  const std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
  const unsigned parallel = gw::audio::stem_decode_threads();

  // Five minutes of a tone with noise at 44.1 kHz per stem, each its own, so every stem must be resampled and
  // FLAC cannot compress it away.
  std::string make = "seq 0 " + std::to_string(kStems - 1) + " | xargs -P " + std::to_string(parallel) + " -I{} " + ff +
                     "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*(200+10*{})*t)+0.05*(random({})-0.5)|" +
                     "0.3*sin(2*PI*(300+10*{})*t)+0.05*(random({}+100)-0.5):s=44100:d=300\" -c:a flac " +
                     (dir / "stem{}.flac").string();
  run(make);

  std::vector<gw::audio::AudioStemInput> stems;
  for (int i = 0; i < kStems; ++i) {
    stems.push_back(
        {"s" + std::to_string(i), (dir / ("stem" + std::to_string(i) + ".flac")).string(), true, 1.0, 0.0, "output-1"});
  }

  std::vector<double> ours, theirs;
  uint64_t frames = 0;
  for (int r = 0; r < runs; ++r) {
    std::filesystem::create_directories(out);
    {
      gw::audio::EngineState state;
      gw::audio::PcmCache cache(gw::audio::PcmCacheSettings{.temp_folder = out});
      const auto t = Clock::now();
      auto seconds = gw::audio::load_stems_task(state, cache, stems, state.transport.transport_generation.load());
      ours.push_back(seconds_since(t));
      if (!seconds.ok()) {
        std::fprintf(stderr, "load: %s\n", seconds.error_text().c_str());
        return 1;
      }
      frames = state.transport.duration_frames.load();
    }
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const auto t = Clock::now();
    run("seq 0 " + std::to_string(kStems - 1) + " | xargs -P " + std::to_string(parallel) + " -I{} " + ff + "-i " +
        (dir / "stem{}.flac").string() + " -f f32le -ar 48000 -ac 2 " + (out / "stem{}.f32").string());
    theirs.push_back(seconds_since(t));
    std::filesystem::remove_all(out);
  }
  std::printf("%d stems of 300 s, %u at once, median of %d runs\n", kStems, parallel, runs);
  std::printf("%12s %12s %8s %12s\n", "ours_ms", "ffmpeg_ms", "ratio", "frames");
  std::printf("%12.1f %12.1f %8.2f %12llu\n", median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs),
              static_cast<unsigned long long>(frames));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

// Decode + resample of a five-minute MP3 and FLAC to 48 kHz stereo f32, against the ffmpeg command-line tool
// doing the same conversion of the same file in the same run. Prints the best of several runs and the ratio
// (ours / ffmpeg; below 1 means faster).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/decode/pcm_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (std::filesystem::temp_directory_path() / "gw-decode-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

  // Five minutes of two tones with noise at 44.1 kHz, so both formats have to resample and FLAC cannot
  // compress it away.
  const std::string source = (dir / "source.wav").string();
  run(ff +
      "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*220*t)+0.05*(random(0)-0.5)|0.3*sin(2*PI*330*t)+0.05*(random(1)-0.5)"
      ":s=44100:d=300\" -c:a pcm_s16le " +
      source);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"mp3", (dir / "song.mp3").string()},
      {"flac", (dir / "song.flac").string()},
  };
  run(ff + "-i " + source + " -c:a libmp3lame -b:a 192k " + files[0].second);
  run(ff + "-i " + source + " -c:a flac " + files[1].second);

  std::printf("%-5s %12s %12s %8s %10s\n", "file", "ours_ms", "ffmpeg_ms", "ratio", "frames");
  for (const auto& [name, path] : files) {
    double ours = 1e9, theirs = 1e9;
    uint64_t frames = 0;
    for (int i = 0; i < runs; ++i) {
      {
        gw::audio::PcmCache cache(gw::audio::PcmCacheSettings{.temp_folder = dir});
        const auto t = Clock::now();
        auto entry = gw::audio::decode_to_pcm_cache(cache, path, 48000);
        ours = std::min(ours, seconds_since(t));
        if (!entry.ok()) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), entry.error_text().c_str());
          return 1;
        }
        frames = entry->frames;
      }
      const auto t = Clock::now();
      run(ff + "-i " + path + " -f f32le -ar 48000 -ac 2 /dev/null");
      theirs = std::min(theirs, seconds_since(t));
    }
    std::printf("%-5s %12.1f %12.1f %8.2f %10llu\n", name.c_str(), ours * 1e3, theirs * 1e3, ours / theirs,
                static_cast<unsigned long long>(frames));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

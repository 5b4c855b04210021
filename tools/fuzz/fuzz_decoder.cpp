// The stem decoder on arbitrary files, with the decoding library's allocation and probe limits as the engine
// sets them: probe, decode, resample to 48 kHz and write the cache file. The first byte picks the file-name
// extension the probe sees as its hint.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/decode/decoder.h"
#include "audio/decode/pcm_cache.h"

namespace {

constexpr const char* kExtensions[] = {"wav", "flac", "mp3", "ogg", "m4a", "mka", "aiff", "opus", "caf", "w64", ""};

struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gw-fuzz-decoder-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
  }
  std::filesystem::path folder;
  // Little padding: a corrupt stamp may not write minutes of silence per input, which would only slow the run.
  gw::audio::PcmCache cache{gw::audio::PcmCacheSettings{.temp_folder = folder, .max_padding_seconds = 1}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed (the cache may be in use at exit), but its folder must not outlive the run.
  static Scratch* scratch = [] {
    auto* made = new Scratch();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch->folder, ignored);
    });
    return made;
  }();
  if (size == 0) return 0;
  const char* ext = kExtensions[data[0] % std::size(kExtensions)];
  const std::filesystem::path path = scratch->folder / (std::string("stem") + (*ext ? "." : "") + ext);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  // A track declaring a rate of a few hertz is converted faithfully into hours of audio at 48 kHz (1 Hz
  // stretches each frame 48,000 times): correct, but too slow to fuzz. Such inputs stop after the probe.
  {
    auto probe = gw::audio::StemDecoder::open(path.string());
    if (probe.ok() && (*probe)->sample_rate() < 2000) {
      std::filesystem::remove(path);
      return 0;
    }
  }
  auto pending = gw::audio::decode_pending(scratch->cache, path.string(), 48000);
  if (pending.ok()) {
    const gw::audio::PcmCacheEntry& e = pending->entry;
    if (!e.pcm || !e.peaks || e.pcm->frames() < e.frames) std::abort();
    // Every sample the engine would play is finite.
    for (uint64_t i = 0; i < 2 * e.frames; ++i) {
      if (!std::isfinite(e.pcm->samples()[i])) std::abort();
    }
  } else if (pending.error_text().empty()) {
    std::abort();
  }
  std::filesystem::remove(path);
  return 0;
}

#pragma once
// Test helpers: scratch folders and audio files made with the ffmpeg and sox command-line tools.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace gw::audio::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gw-audio-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Cache files currently in the folder, the cache's private folders inside it included.
  size_t pcm_files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      if (e.path().filename().string().starts_with("gigwarden-pcm-")) ++n;
    }
    return n;
  }

 private:
  std::filesystem::path path_;
};

// Runs a command line of ffmpeg or sox; a failure fails the calling test.
inline void run_tool(const std::string& command) {
  const int rc = std::system((command + " 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

inline std::string ffmpeg() { return "ffmpeg -hide_banner -loglevel error -nostdin -y "; }

template <class T>
void write_raw(const std::string& path, const std::vector<T>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace gw::audio::testing

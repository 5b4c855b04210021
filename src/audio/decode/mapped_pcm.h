#pragma once
// Decoded stem audio: interleaved f32 stereo frames, read-only, shared between the loader, the cache and the
// render thread. Frame i is at float offsets 2i (left) and 2i + 1 (right).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/result.h"

namespace gw::audio {

class MappedPcm {
 public:
  // Maps a raw PCM file read-only; the file is deleted when this object is destroyed (after unmapping).
  static Result<std::shared_ptr<const MappedPcm>> map_file(const std::filesystem::path& path);

  // Maps the whole of an open file that holds at least `frames` frames; the descriptor stays the caller's.
  // A zero-frame stem still has one silent frame on disk, since an empty file cannot be mapped.
  static Result<std::shared_ptr<const MappedPcm>> map_fd(int fd, const std::filesystem::path& path,
                                                          uint64_t frames);

  // Audio held in memory (tests, generated material).
  static std::shared_ptr<const MappedPcm> from_samples(std::vector<float> interleaved_stereo) {
    return std::shared_ptr<const MappedPcm>(new MappedPcm(std::move(interleaved_stereo)));
  }

  MappedPcm(const MappedPcm&) = delete;
  MappedPcm& operator=(const MappedPcm&) = delete;
  ~MappedPcm();

  const float* samples() const { return data_; }
  uint64_t frames() const { return frames_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit MappedPcm(std::vector<float> owned)
      : owned_(std::move(owned)), data_(owned_.data()), frames_(owned_.size() / 2) {}
  MappedPcm(const float* mapped, size_t map_bytes, uint64_t frames, std::filesystem::path path)
      : data_(mapped), frames_(frames), map_bytes_(map_bytes), path_(std::move(path)) {}

  std::vector<float> owned_;
  const float* data_ = nullptr;
  uint64_t frames_ = 0;
  size_t map_bytes_ = 0;  // non-zero when data_ is a file mapping
  std::filesystem::path path_;
};

}  // namespace gw::audio

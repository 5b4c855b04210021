#pragma once
// Decoded stem audio: interleaved f32 stereo frames, read-only, shared between the loader, the cache and the
// render thread. Frame i is at float offsets 2i (left) and 2i + 1 (right).
//
// A file mapping is guarded: should its file shrink beneath it (or a page fail to read), the pages past the
// fault read as silence instead of raising SIGBUS in whichever thread touched them, the render thread
// included.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/result.h"

namespace gw::audio {

// What page calls have asked of the system: reads in ahead of use and releases, each as calls and bytes.
struct PagingCounts {
  uint64_t read_calls = 0, read_bytes = 0;
  uint64_t release_calls = 0, release_bytes = 0;
};
// Of every mapping since the process started.
PagingCounts paging_counts();

class MappedPcm {
 public:
  // Maps a raw PCM file read-only; the file is deleted when this object is destroyed (after unmapping).
  static Result<std::shared_ptr<const MappedPcm>> map_file(const std::filesystem::path& path);

  // Maps the whole of an open file that holds at least `frames` frames; the descriptor stays the caller's.
  // A zero-frame stem still has one silent frame on disk, since an empty file cannot be mapped. `owner` is
  // kept alive as long as the mapping (the folder that holds the file).
  static Result<std::shared_ptr<const MappedPcm>> map_fd(int fd, const std::filesystem::path& path, uint64_t frames,
                                                         std::shared_ptr<const void> owner = nullptr);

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

  // Asks the system to read these frames in ahead of use (clamped to the stem). Not for real-time threads.
  void will_need(uint64_t first_frame, uint64_t frames) const;
  // Reads one byte of every page of these frames, so they are in memory before the render thread reaches
  // them. Not for real-time threads: a page that is not resident waits for the disk.
  void touch(uint64_t first_frame, uint64_t frames) const;

  // The same by pages of the mapping, [first, end) clamped to it. Audio held in memory has no pages.
  uint64_t page_count() const;
  uint64_t page_of(uint64_t frame) const;  // the page holding this frame's first byte
  void will_need_pages(uint64_t first, uint64_t end) const;
  void touch_pages(uint64_t first, uint64_t end) const;
  // Lets these pages go from the process's memory; the file keeps them, and reading one maps it back in.
  void release_pages(uint64_t first, uint64_t end) const;
  // Of this mapping.
  PagingCounts paging() const;

 private:
  explicit MappedPcm(std::vector<float> owned)
      : owned_(std::move(owned)), data_(owned_.data()), frames_(owned_.size() / 2) {}
  MappedPcm(const float* mapped, size_t map_bytes, uint64_t frames, std::filesystem::path path,
            std::shared_ptr<const void> owner, bool guarded)
      : data_(mapped),
        frames_(frames),
        map_bytes_(map_bytes),
        path_(std::move(path)),
        owner_(std::move(owner)),
        guarded_(guarded) {}

  std::vector<float> owned_;
  const float* data_ = nullptr;
  uint64_t frames_ = 0;
  size_t map_bytes_ = 0;  // non-zero when data_ is a file mapping
  std::filesystem::path path_;
  std::shared_ptr<const void> owner_;
  bool guarded_ = false;
  struct Counters {
    std::atomic<uint64_t> read_calls{0}, read_bytes{0}, release_calls{0}, release_bytes{0};
  };
  mutable Counters paging_;
};

}  // namespace gw::audio

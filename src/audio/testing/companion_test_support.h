#pragma once
// The companion's side of the audio channel file, as a test reader: maps the file by its path and consumes
// frames the way the companion does.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/output/companion_channel.h"

namespace gw::audio::testing {

class CompanionReader {
 public:
  explicit CompanionReader(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) base_ = static_cast<std::byte*>(m);
    }
    ::close(fd);  // the mapping outlives the descriptor and the file's deletion
  }
  ~CompanionReader() {
    if (base_) ::munmap(base_, size_);
  }
  CompanionReader(const CompanionReader&) = delete;
  CompanionReader& operator=(const CompanionReader&) = delete;

  bool mapped() const { return base_ != nullptr; }
  size_t file_size() const { return size_; }
  std::string magic() const { return std::string(reinterpret_cast<const char*>(base_), 4); }
  uint32_t u32(size_t at) const { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + at)).load(); }
  uint64_t u64(size_t at) const { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + at)).load(); }

  uint32_t state() const { return u32(companion_format::kStateAt); }
  uint64_t read_position() const { return u64(companion_format::kReadPositionAt); }
  uint64_t write_position() const { return u64(companion_format::kWritePositionAt); }
  uint64_t buffered() const { return write_position() - std::min(read_position(), write_position()); }

  // Takes `frames` frames when that many are buffered (appending them to `out` when given); otherwise counts
  // one underrun and takes nothing.
  bool consume(size_t frames, std::vector<float>* out = nullptr) {
    const uint64_t read = read_position();
    const uint64_t write = write_position();
    if (write < read + frames) {
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + companion_format::kReaderUnderrunsAt))
          .fetch_add(1);
      return false;
    }
    const uint64_t capacity = u32(companion_format::kCapacityAt);
    const float* ring = reinterpret_cast<const float*>(base_ + companion_format::kHeaderSize);
    if (out) {
      for (uint64_t n = read; n < read + frames; ++n) {
        out->push_back(ring[2 * (n % capacity)]);
        out->push_back(ring[2 * (n % capacity) + 1]);
      }
    }
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + companion_format::kReadPositionAt))
        .store(read + frames);
    return true;
  }

 private:
  std::byte* base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace gw::audio::testing

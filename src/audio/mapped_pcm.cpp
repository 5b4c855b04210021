/*
 * Maps a PCM file read-only as floats, two to a frame, and hands it out as a shared object. The
 * object owns the file as well as the mapping: when the last reference goes, both are removed.
 */
#include "audio/mapped_pcm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace gw::audio {

namespace {
std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }
}  // namespace

Result<std::shared_ptr<const MappedPcm>> MappedPcm::map_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  size_t bytes = static_cast<size_t>(st.st_size);
  if (bytes < 2 * sizeof(float)) {
    ::close(fd);
    return err("PCM file holds no frame");
  }
  void* addr = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  int e = errno;
  ::close(fd);
  if (addr == MAP_FAILED) return err(os_error_text(e));
  // Integer division leaves out an incomplete last frame: 20 bytes give 2 frames.
  uint64_t frames = bytes / (2 * sizeof(float));
  return std::shared_ptr<const MappedPcm>(new MappedPcm(static_cast<const float*>(addr), bytes, frames, path));
}

MappedPcm::~MappedPcm() {
  if (map_bytes_ != 0) {
    ::munmap(const_cast<float*>(data_), map_bytes_);
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace gw::audio

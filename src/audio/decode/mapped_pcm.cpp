#include "audio/decode/mapped_pcm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace gw::audio {

Result<std::shared_ptr<const MappedPcm>> MappedPcm::map_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  auto mapped = map_fd(fd, path, static_cast<uint64_t>(st.st_size) / (2 * sizeof(float)));
  ::close(fd);
  return mapped;
}

Result<std::shared_ptr<const MappedPcm>> MappedPcm::map_fd(int fd, const std::filesystem::path& path,
                                                          uint64_t frames) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(os_error_text(errno));
  auto bytes = static_cast<uint64_t>(st.st_size);
  if (bytes < 2 * sizeof(float)) return err("PCM file holds no frame");
  if (frames > bytes / (2 * sizeof(float))) return err("PCM file is shorter than its frame count");
  void* addr = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return err(os_error_text(errno));
  return std::shared_ptr<const MappedPcm>(
      new MappedPcm(static_cast<const float*>(addr), static_cast<size_t>(bytes), frames, path));
}

MappedPcm::~MappedPcm() {
  if (map_bytes_ != 0) {
    ::munmap(const_cast<float*>(data_), map_bytes_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace gw::audio

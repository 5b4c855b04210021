#pragma once
// The process's own folder for decoded stems: private to the user (0700), created under a random name inside a
// base folder and held locked for as long as anything uses it. A later run sweeps the folders whose lock is
// free, since their process no longer runs.

#include <filesystem>
#include <memory>

#include "base/result.h"

namespace gw::audio {

class CacheFolder {
 public:
  static Result<std::shared_ptr<const CacheFolder>> create(const std::filesystem::path& base);
  ~CacheFolder();  // lets go of the lock and removes the folder when it is empty
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  CacheFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

inline constexpr char kCacheFolderPrefix[] = "gigwarden-cache-";

// Removes, with their files, the cache folders in `base` that belong to the user and whose process has ended.
void sweep_abandoned_cache_folders(const std::filesystem::path& base);

}  // namespace gw::audio

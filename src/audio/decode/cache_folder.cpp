/*
 * Creates, releases and sweeps cache folders whose use is shown by an flock on the open directory.
 * create() makes a folder under a staging name, locks it, then renames it; the returned object
 * keeps the descriptor, and with it the lock, until it is destroyed. The sweep walks the base
 * folder and deletes the user's folders whose lock it can take itself.
 */
#include "audio/decode/cache_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/files.h"

namespace gw::audio {

namespace {

constexpr char kStagePrefix[] = "gigwarden-stage-";
// A staging folder is renamed within microseconds of its creation; one left longer was abandoned mid-way.
constexpr auto kStageAbandonedAfter = std::chrono::seconds(60);

// The folder is locked before it gets its final name, so a sweeper never sees an unlocked live folder.
bool lock_folder(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Works on a duplicate because closedir closes the descriptor given to fdopendir; the caller's fd,
// which carries the lock, stays open until the folder is gone.
void remove_folder_at(int parent, const std::string& name, int fd) {
  if (DIR* dir = ::fdopendir(::dup(fd))) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      ::unlinkat(::dirfd(dir), entry.c_str(), 0);  // folders inside fail and stay: we never make any
    }
    ::closedir(dir);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<std::shared_ptr<const CacheFolder>> CacheFolder::create(const std::filesystem::path& base) {
  std::string stage = (base / (std::string(kStagePrefix) + "XXXXXX")).string();
  if (::mkdtemp(stage.data()) == nullptr) return err(os_error_text(errno) + " at path \"" + base.string() + "\"");
  const int fd = ::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !lock_folder(fd) || ::fchmod(fd, 0700) != 0) {
    // Saved first, since close and rmdir may overwrite errno.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(stage.c_str());
    return err(os_error_text(e));
  }
  // mkdtemp fills in the six X in place, so a stage ending in a1B2c3 becomes
  // gigwarden-cache-a1B2c3.
  const std::string suffix = stage.substr(stage.size() - 6);
  const std::filesystem::path final_path = base / (std::string(kCacheFolderPrefix) + suffix);
  // RENAME_NOREPLACE makes a taken name fail instead of replacing an empty folder. The lock
  // belongs to the open descriptor, so it survives the rename.
  if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    ::close(fd);
    ::rmdir(stage.c_str());
    return err(os_error_text(e) + " at path \"" + final_path.string() + "\"");
  }
  return std::shared_ptr<const CacheFolder>(new CacheFolder(final_path, fd));
}

CacheFolder::~CacheFolder() {
  ::rmdir(path_.c_str());
  ::close(fd_);
}

void sweep_abandoned_cache_folders(const std::filesystem::path& base) {
  const int parent = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  DIR* dir = ::fdopendir(::dup(parent));
  if (!dir) {
    ::close(parent);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    const bool cache = name.starts_with(kCacheFolderPrefix);
    const bool staged = name.starts_with(kStagePrefix);
    if (!cache && !staged) continue;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
    // A staged folder must also be old enough, because it is briefly unlocked between mkdtemp and
    // flock. After a failed fstat, ours is false and the zeroed time decides nothing.
    if (ours && (cache || now - written >= kStageAbandonedAfter) && lock_folder(fd)) {
      remove_folder_at(parent, name, fd);
    }
    ::close(fd);
  }
  ::closedir(dir);
  ::close(parent);
}

}  // namespace gw::audio

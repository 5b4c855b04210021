/*
 * Creates exclusively named temporary files and uses them to replace a target in one rename. An
 * atomic write creates the temporary file in the target's folder, writes and flushes it, renames
 * it over the target and then flushes the folder. Ownership decides cleanup: while a TempFile owns
 * its path, destroying it deletes the file, and persisting or keeping it gives that up.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace gw {

namespace fs = std::filesystem;

std::string os_error_text(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU form: may return a static string
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

// Works byte by byte, so multi-byte UTF-8 characters and other control bytes pass through
// unchanged.
std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::mt19937_64& thread_rng() {
  // One generator per thread needs no lock. Two draws fill the 64-bit seed, the first one shifted
  // into the upper half.
  thread_local std::mt19937_64 rng{(static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
  return rng;
}

std::string random_chars(std::mt19937_64& rng) {
  // The upper bound is inclusive, hence the size minus one.
  std::uniform_int_distribution<size_t> pick(0, kNameChars.size() - 1);
  std::string s(6, ' ');
  for (char& c : s) c = kNameChars[pick(rng)];
  return s;
}

Status sync_fd(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return err(os_error_text(errno));
  }
  return {};
}

}  // namespace

Result<TempFile> TempFile::create_in(const fs::path& folder, const TempFileOptions& options) {
  std::mt19937_64 seeded(options.seed);
  // A seeded generator is built afresh in each call, so equal seeds try the same names in the same
  // order; seed 0 continues the thread's own sequence.
  std::mt19937_64& rng = options.seed != 0 ? seeded : thread_rng();
  for (uint32_t i = 0; i < options.tries; ++i) {
    fs::path path = folder / (options.prefix + random_chars(rng) + options.suffix);
    // O_EXCL makes the existence check and the creation one step, so two processes cannot both get
    // the same name.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd >= 0) return TempFile(std::move(path), fd);
    // A taken name or an interrupted call uses up one try. Other errors, such as a missing folder,
    // would not go away with a new name and end the loop.
    if (errno == EEXIST || errno == EINTR) continue;
    return err(os_error_text(errno) + " at path " + quoted_path(path));
  }
  return err("too many temporary files exist at path " + quoted_path(folder));
}

// The source is left with no descriptor and no ownership, so its destructor does nothing.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (owned_) unlink(path_.c_str());  // a failed delete is not worth failing over
  owned_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Status TempFile::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno) + " at path " + quoted_path(path_));
    }
    // Treated as failure because a write that makes no progress would repeat forever.
    if (n == 0) return err("failed to write whole buffer at path " + quoted_path(path_));
    // A write may take only part: if 4 of 10 bytes go out, the loop continues with the other 6.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status TempFile::sync() { return sync_fd(fd_); }

Status TempFile::persist(const fs::path& target) {
  // Flushed before the rename, so that a crash cannot leave the target's name on content that
  // never reached the disk.
  GW_TRY_STATUS(sync());
  if (std::rename(path_.c_str(), target.c_str()) != 0) return err(os_error_text(errno));
  // Has to be cleared before path_ becomes the target, or the destructor would delete the new
  // file.
  owned_ = false;
  close(fd_);
  fd_ = -1;
  path_ = target;
  // Make the rename itself durable. The new content is already in place, so a failure here only weakens
  // durability and is not reported as a failed replace.
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent, which open() would reject.
  if (folder.empty()) folder = ".";
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)sync_fd(dir);
    close(dir);
  }
  return {};
}

fs::path TempFile::keep() {
  owned_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return path_;
}

Status write_file_atomically(const fs::path& target, std::span<const uint8_t> bytes) {
  // Refuses an empty path and one ending in a slash before any file is created.
  if (!target.has_filename()) return err("у файла нет родительского каталога");
  fs::path folder = target.parent_path();
  if (!folder.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return err(os_error_text(ec.value()));
    // With the current directory /work, "a.json" gives /work and "sub/a.json" gives /work/sub, so
    // failure texts show an absolute path.
    folder = folder.empty() ? cwd : cwd / folder;
  }
  // The same folder keeps both names on one filesystem, which rename() needs. Mode 0666 leaves the
  // permissions to the umask: 022 gives 0644.
  GW_TRY(TempFile tmp, TempFile::create_in(folder, {.prefix = ".tmp", .mode = 0666}));
  GW_TRY_STATUS(tmp.write_all(bytes));
  return tmp.persist(target);
}

}  // namespace gw

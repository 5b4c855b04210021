#pragma once
// Temporary files with random names in a chosen folder, and replacing a file atomically: write a temporary
// file beside the target, flush it to disk, rename it over the target, flush the folder. A crash leaves
// either the old or the new content, never a mix.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gw {

// The system's message for an errno value followed by its number: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// A path in double quotes with backslashes and quotes escaped, as failure texts show it.
std::string quoted_path(const std::filesystem::path& path);

struct TempFileOptions {
  std::string prefix;
  std::string suffix;
  uint32_t tries = 65536;  // names tried before giving up
  unsigned mode = 0600;    // permission bits before the umask
  uint64_t seed = 0;       // 0: a random name sequence; otherwise a fixed one (tests)
};

// A file created exclusively as folder/prefix + 6 characters from A-Z a-z 0-9 + suffix.
// Deleted when destroyed unless it was persisted or kept.
class TempFile {
 public:
  // Failure texts: the system's text + " at path " + the quoted file path; after `tries` names that all
  // existed, "too many temporary files exist at path " + the quoted folder.
  static Result<TempFile> create_in(const std::filesystem::path& folder, const TempFileOptions& options);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Writes all bytes at the current position. Failure: the system's text (or "failed to write whole
  // buffer") + " at path " + the quoted file path.
  Status write_all(std::span<const uint8_t> bytes);
  Status write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Flushes the content to disk. Failure: the system's text.
  Status sync();

  // Flushes the content to disk, renames the file over `target` (replacing it) and flushes the target's
  // folder. Failure: the system's text; the temporary file is then still owned and deleted on destruction.
  Status persist(const std::filesystem::path& target);

  // Keeps the file under its random name and closes it; returns the path.
  std::filesystem::path keep();

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void discard();

  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = true;
};

// Replaces `target` with `bytes` through a temporary file ".tmp" + 6 characters in the target's folder.
// A relative target is taken relative to the current directory. On failure the target is unchanged and no
// temporary file remains. A target without a file name fails with "у файла нет родительского каталога".
Status write_file_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes);
inline Status write_file_atomically(const std::filesystem::path& target, std::string_view text) {
  return write_file_atomically(target, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace gw

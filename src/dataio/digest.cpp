/*
 * Hashes a file's content after making sure that it is a regular file. compute_file_digest() runs
 * hash_file_blocking() on the blocking pool; that opens the file through open_regular_file() and
 * feeds it to SHA-256 chunk by chunk. regular_file_status() is the one judgement behind both the
 * check by path and the open.
 */
#include "dataio/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "dataio/sha256.h"
#include "dataio/unique_fd.h"

namespace gw::dataio {
namespace {

constexpr std::size_t kReadSize = 1048576;

}  // namespace

Status regular_file_status(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  const char* kind = S_ISFIFO(st.st_mode)   ? " (a named pipe)"
                     : S_ISCHR(st.st_mode)  ? " (a character device)"
                     : S_ISBLK(st.st_mode)  ? " (a block device)"
                     : S_ISSOCK(st.st_mode) ? " (a socket)"
                                            : "";
  return err(std::string("not a regular file") + kind);
}

Status check_regular_file(const std::string& path) {
  // c_str() ends at the first NUL, so stat() would judge a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return err(std::string(kNulInPath));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return regular_file_status(st);
}

Result<UniqueFd> open_regular_file(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return err(std::string(kNulInPath));
  // Judged before opening, since opening a device can act on it; and again on the open file, which may
  // have been swapped in meanwhile.
  if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  GW_TRY_STATUS(regular_file_status(st));
  // If a pipe replaced the file after stat(), O_NONBLOCK keeps open() from waiting for a writer;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return err(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  GW_TRY_STATUS(regular_file_status(st));
  // Clears O_NONBLOCK now that the file is known to be regular; F_SETFL leaves the access mode and
  // close-on-exec alone.
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return err(os_error_text(errno));
  return fd;
}

json::OrderedValue to_json(const FileDigest& digest) {
  json::OrderedValue v = json::OrderedValue::object();
  v["sizeBytes"] = digest.sizeBytes;
  v["checksum"] = digest.checksum;
  return v;
}

Result<FileDigest> hash_file_blocking(const std::string& path) {
  const auto failure = [&](int code) { return err(path + ": " + os_error_text(code)); };
  struct stat st{};
  auto opened = open_regular_file(path, st);
  if (!opened) return err(path + ": " + opened.error_text());
  const UniqueFd file = std::move(opened).value();
  const int fd = file.get();

  Sha256 sha;
  std::vector<unsigned char> buffer(kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is repeated.
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    sha.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The size is what fstat() gave at opening, not a count of the bytes read.
  FileDigest out{.sizeBytes = static_cast<std::uint64_t>(st.st_size), .checksum = sha.finish_hex()};
  return out;
}

rt::Task<Result<FileDigest>> compute_file_digest(std::string path) {
  auto hash = [path] { return hash_file_blocking(path); };
  auto job = co_await rt::run_blocking(std::move(hash));
  // Only a job that ended abnormally gets this prefix; an ordinary file error sits in the inner
  // Result and is passed on as it is.
  if (!job.ok()) co_return err("не удалось посчитать контрольную сумму: " + job.error_text());
  co_return std::move(job).value();
}

}  // namespace gw::dataio

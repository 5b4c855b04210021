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

json::OrderedValue to_json(const FileDigest& digest) {
  json::OrderedValue v = json::OrderedValue::object();
  v["sizeBytes"] = digest.sizeBytes;
  v["checksum"] = digest.checksum;
  return v;
}

Result<FileDigest> hash_file_blocking(const std::string& path) {
  const auto failure = [&](int code) { return err(path + ": " + os_error_text(code)); };
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failure(errno);
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);

  Sha256 sha;
  std::vector<unsigned char> buffer(kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    sha.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  FileDigest out{.sizeBytes = static_cast<std::uint64_t>(st.st_size), .checksum = sha.finish_hex()};
  return out;
}

rt::Task<Result<FileDigest>> compute_file_digest(std::string path) {
  auto hash = [path] { return hash_file_blocking(path); };
  auto job = co_await rt::run_blocking(std::move(hash));
  if (!job.ok()) co_return err("не удалось посчитать контрольную сумму: " + job.error_text());
  co_return std::move(job).value();
}

}  // namespace gw::dataio

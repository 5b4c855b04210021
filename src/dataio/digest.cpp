#include "dataio/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"
#include "dataio/unique_fd.h"

namespace gw::dataio {
namespace {

constexpr std::size_t kReadSize = 1048576;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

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

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return err(path + ": SHA-256 unavailable");
  std::vector<unsigned char> buffer(kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &md_len);

  static constexpr char kHex[] = "0123456789abcdef";
  FileDigest out{.sizeBytes = static_cast<std::uint64_t>(st.st_size), .checksum = {}};
  out.checksum.reserve(md_len * 2);
  for (unsigned int i = 0; i < md_len; ++i) {
    out.checksum += kHex[md[i] >> 4];
    out.checksum += kHex[md[i] & 0x0F];
  }
  return out;
}

rt::Task<Result<FileDigest>> compute_file_digest(std::string path) {
  auto hash = [path] { return hash_file_blocking(path); };
  auto job = co_await rt::run_blocking(std::move(hash));
  if (!job.ok()) co_return err("не удалось посчитать контрольную сумму: " + job.error_text());
  co_return std::move(job).value();
}

}  // namespace gw::dataio

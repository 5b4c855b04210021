#pragma once
// Length and SHA-256 of a file, as the cloud identifies audio files.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"

namespace gw::dataio {

struct FileDigest {
  std::uint64_t sizeBytes = 0;  // the length when the file was opened
  std::string checksum;         // 64 lower-case hexadecimal digits
};

json::OrderedValue to_json(const FileDigest& digest);

// Streams the file through SHA-256 in 1 MiB reads. Failures: the path, ": " and the system's text.
Result<FileDigest> hash_file_blocking(const std::string& path);

// Hashes on the blocking pool. A job that ends abnormally gives "не удалось посчитать контрольную сумму: "
// and the runtime's description.
rt::Task<Result<FileDigest>> compute_file_digest(std::string path);

}  // namespace gw::dataio

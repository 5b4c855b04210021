#pragma once
// Length and SHA-256 of a file, as the cloud identifies audio files; and the rule every whole-file reader
// follows: only regular files are opened, because a pipe or a device can hold the opening or reading thread
// forever.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "dataio/unique_fd.h"

namespace gw::dataio {

inline constexpr std::string_view kNulInPath = "the path contains a NUL character";

// Nothing for a regular file; "Is a directory (os error 21)" for a folder; "not a regular file (a named
// pipe)" and the like for pipes, devices and sockets.
Status regular_file_status(const struct stat& st);

// The same judgement by path, without opening anything, for paths another reader opens later. A path that
// cannot be read passes: that reader reports it in its own words. A path holding a NUL is refused.
Status check_regular_file(const std::string& path);

// Opens a regular file for reading without waiting on a pipe or a device, and fills `st` from the open file.
// Failures: the system's text, or the texts above.
Result<UniqueFd> open_regular_file(const std::string& path, struct stat& st);

struct FileDigest {
  std::uint64_t sizeBytes = 0;  // the length when the file was opened
  std::string checksum;         // 64 lower-case hexadecimal digits
};

json::OrderedValue to_json(const FileDigest& digest);

// Streams the file through SHA-256 in 1 MiB reads. Failures: the path, ": " and the system's text (or the
// not-a-regular-file text).
Result<FileDigest> hash_file_blocking(const std::string& path);

// Hashes on the blocking pool. A job that ends abnormally gives "не удалось посчитать контрольную сумму: "
// and the runtime's description.
rt::Task<Result<FileDigest>> compute_file_digest(std::string path);

}  // namespace gw::dataio

#pragma once
// Whole project and backup texts: read with a size limit, replaced atomically.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dataio/temporaries.h"

namespace gw::dataio {

inline constexpr std::uint64_t kProjectTextLimit = 33554432;  // 32 MiB
inline constexpr std::string_view kProjectTooLarge = "файл проекта превышает 32 МБ";

struct ProjectTextSettings {
  std::uint64_t limit = kProjectTextLimit;
  // A temporary file of a save older than this is left over from a save that never ended.
  std::chrono::seconds stale_temporary_age = kStaleTemporaryAge;
};

// The file's whole text. Only a regular file is read (a pipe or a device could hold the caller forever).
// A file over the limit is refused before it is opened; one that turns out longer while it is read (it grew,
// or it reports no length) is refused too, after reading one byte past the limit. Other failures: the
// system's text, the not-a-regular-file text, or "stream did not contain valid UTF-8".
Result<std::string> read_project_text(const std::string& path, const ProjectTextSettings& settings = {});

// Replaces the file with `contents` through a temporary file beside it. A symbolic link is followed to the
// file it ends at, which is replaced while the link stays; a replaced file keeps its mode (and its owner
// where the system allows). Stale temporary files of earlier saves in that folder are swept first.
// Failures: the size text, "у файла нет родительского каталога", the not-a-regular-file text for a target
// that is a pipe or a device, or the system's text (with the temporary path where it was being made or
// written); the target is then unchanged and no temporary file is left.
Status save_project_text(const std::string& path, std::string_view contents, const ProjectTextSettings& settings = {});

}  // namespace gw::dataio

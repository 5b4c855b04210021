#pragma once
// Whole project and backup texts: read with a size limit, replaced atomically.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gw::dataio {

inline constexpr std::uint64_t kProjectTextLimit = 33554432;  // 32 MiB
inline constexpr std::string_view kProjectTooLarge = "файл проекта превышает 32 МБ";

struct ProjectTextSettings {
  std::uint64_t limit = kProjectTextLimit;
};

// The file's whole text. A file over the limit is refused before it is opened; one that turns out longer
// while it is read (it grew, or it is a pipe or a device that reports no length) is refused too, after
// reading one byte past the limit. Other failures: the system's text, or "stream did not contain valid
// UTF-8".
Result<std::string> read_project_text(const std::string& path, const ProjectTextSettings& settings = {});

// Replaces the file with `contents` through a temporary file beside it. Failures: the size text, "у файла
// нет родительского каталога", or the system's text (with the temporary path where it was being made or
// written); the target is then unchanged and no temporary file is left.
Status save_project_text(const std::string& path, std::string_view contents, const ProjectTextSettings& settings = {});

}  // namespace gw::dataio

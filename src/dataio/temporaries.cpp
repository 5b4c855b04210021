/*
 * Recognises temporary files by name and deletes abandoned ones from a folder. The sweep is best
 * effort: failures are skipped and nothing is reported.
 */
#include "dataio/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace gw::dataio {

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 6 || !name.starts_with(kTempPrefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

void sweep_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  // This descriptor belongs to `dir` and is closed with it.
  const int dfd = ::dirfd(dir);
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(age.count());
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_name(entry->d_name)) continue;
    struct stat st{};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // With age 3600 at time 10000 the cutoff is 6400: a file last changed at 6399 goes, one at
    // 6400 stays. Links are not followed, so they fail the regular-file test.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime >= cutoff) continue;
    ::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace gw::dataio

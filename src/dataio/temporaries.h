#pragma once
// Temporary files that a killed save, copy or download left behind: ".tmp" and 6 letters or digits, the
// names every writer in this folder uses before moving its file into place.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace gw::dataio {

inline constexpr std::string_view kTempPrefix = ".tmp";

// Older than this, no writer can still be at work on one: each write moves its time on.
inline constexpr std::chrono::seconds kStaleTemporaryAge{3600};

bool is_temp_name(std::string_view name);

// Deletes the folder's regular files of that name that belong to us and have not changed for `age`.
// Nothing else is touched; a file that will not go is left for the next sweep.
void sweep_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age = kStaleTemporaryAge);

}  // namespace gw::dataio

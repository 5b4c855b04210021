#pragma once
// Finding the companion's executable and starting it as an independent process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ab_host/settings.h"
#include "base/result.h"

namespace gw::ab_host {

// The places searched, in order, for a preferred path (blank or absent: none).
std::vector<std::filesystem::path> executable_candidates(const LaunchSettings& settings,
                                                         const std::optional<std::string>& preferred_path);

// The first candidate the file system knows (file or folder), or "Mixloft was not found. Checked: ..." naming
// every candidate.
Result<std::filesystem::path> locate_executable(const LaunchSettings& settings,
                                                const std::optional<std::string>& preferred_path);

// Starts the executable with no arguments, our environment, working folder and standard streams, and neither
// waits for it nor watches it. Failure: "could not launch Mixloft: " and the system's text.
Status launch(const std::filesystem::path& executable);

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace gw::ab_host

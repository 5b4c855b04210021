#pragma once
// The media library folder: copying audio in under a free name, and finding audio by file name in the
// folder and everything below it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace gw::dataio {

// Copies the file into the folder under its own name, or "name (2).ext", "name (3).ext"... when another
// file has it; a source that already is the library file is answered as it is. Answers the path in the
// folder. The copy takes its name only once complete and flushed, and only while no file has that name,
// so copies running at once never replace each other. Stale temporary files of the folder are swept.
Result<std::string> copy_audio_blocking(const std::string& source_path, const std::string& folder);

// Each asked name with the one path where it lies in the library, or nothing (JSON null) when it lies in
// several places. Names found nowhere are left out, and so are names that are not bare file names.
// Links are never followed and the walk never leaves the library folder.
using LibraryMatches = std::map<std::string, std::optional<std::string>>;
LibraryMatches find_library_audio_blocking(const std::string& folder, const std::vector<std::string>& file_names);

}  // namespace gw::dataio

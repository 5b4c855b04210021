/*
 * Binds the file command names to their handlers, one row per command. A row gives the name, the
 * handler and then one source for each handler parameter: shared services, a named argument or a
 * channel. Asynchronous handlers go through run_task, while file_digest goes to the pool.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/file_commands.h"
#include "app/commands/rows.h"

namespace gw::app::commands {

std::vector<CommandRow> file_rows() {
  using std::string;
  using std::vector;
  // Sources are listed in the order of the handler's parameters, so swapping two of the same type
  // would still compile and silently exchange their values. sizeBytes is optional.
  return {
      run_task("save_text", save_text, services, path_arg<string>("path"), arg<string>("contents")),
      answer_only(run_task("read_text", read_text, services, reply_room, path_arg<string>("path"))),
      answer_only(run_on_pool("file_digest", "не удалось посчитать контрольную сумму: ", file_digest,
                              path_arg<string>("path"))),
      run_task("upload_file", upload_file, path_arg<string>("path"), arg<string>("url"),
               arg<std::map<string, string>>("headers"), channel("onProgress")),
      answer_only(run_task("find_library_audio", find_library_audio, path_arg<string>("folder"),
                           path_arg<vector<string>>("fileNames"))),
      run_task("copy_audio_to_folder", copy_audio_to_folder, path_arg<string>("sourcePath"),
               path_arg<string>("folder")),
      run_task("download_audio_to_folder", download_audio_to_folder, arg<string>("url"), arg<string>("authorization"),
               path_arg<string>("folder"), path_arg<string>("fileName"), arg<string>("checksum"),
               arg<std::optional<std::uint64_t>>("sizeBytes")),
  };
}

}  // namespace gw::app::commands

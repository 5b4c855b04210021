#include "app/commands/file_commands.h"

#include "dataio/digest.h"
#include "dataio/project_text.h"

namespace gw::app::commands {

// Both run their file work right inside the task: a project text is small and read or written once.
rt::Task<Reply> read_text(Services services, std::string path) {
  auto text = dataio::read_project_text(path, {.limit = services->project_text_limit});
  if (!text) co_return std::move(text).error();
  co_return json::OrderedValue(std::move(text).value());
}

rt::Task<Reply> save_text(Services services, std::string path, std::string contents) {
  auto saved = dataio::save_project_text(path, contents, {.limit = services->project_text_limit});
  if (!saved) co_return std::move(saved).error();
  co_return null_reply();
}

Reply file_digest(std::string path) {
  auto digest = dataio::hash_file_blocking(path);
  if (!digest) return std::move(digest).error();
  return dataio::to_json(digest.value());
}

rt::Task<Reply> upload_file(std::string, std::string, std::map<std::string, std::string>, shell::Channel) {
  co_return not_available("upload_file");
}
rt::Task<Reply> copy_audio_to_folder(std::string, std::string) { co_return not_available("copy_audio_to_folder"); }
rt::Task<Reply> find_library_audio(std::string, std::vector<std::string>) {
  co_return not_available("find_library_audio");
}
rt::Task<Reply> download_audio_to_folder(std::string, std::string, std::string, std::string, std::string) {
  co_return not_available("download_audio_to_folder");
}

}  // namespace gw::app::commands

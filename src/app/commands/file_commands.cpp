#include "app/commands/file_commands.h"

#include "dataio/digest.h"
#include "dataio/project_text.h"

namespace gw::app::commands {

namespace {

// File work can wait on a slow or hung file system; it goes to the blocking pool so the runtime's workers
// stay free for every other command.
template <class F>
rt::Task<Reply> on_blocking_pool(F work) {
  auto job = co_await rt::run_blocking(std::move(work));
  if (!job.ok()) co_return err(job.error_text());
  co_return std::move(job).value();
}

}  // namespace

rt::Task<Reply> read_text(Services services, std::string path) {
  return on_blocking_pool([limit = services->project_text_limit, path = std::move(path)]() -> Reply {
    auto text = dataio::read_project_text(path, {.limit = limit});
    if (!text) return std::move(text).error();
    return json::OrderedValue(std::move(text).value());
  });
}

rt::Task<Reply> save_text(Services services, std::string path, std::string contents) {
  return on_blocking_pool([limit = services->project_text_limit, path = std::move(path),
                           contents = std::move(contents)]() -> Reply {
    auto saved = dataio::save_project_text(path, contents, {.limit = limit});
    if (!saved) return std::move(saved).error();
    return null_reply();
  });
}

rt::Task<Reply> file_digest(std::string path) {
  auto digest = co_await dataio::compute_file_digest(std::move(path));
  if (!digest) co_return std::move(digest).error();
  co_return dataio::to_json(digest.value());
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

/*
 * Implements the commands on files as thin layers over dataio and cloud_transfer. Most move the
 * disk work to the blocking pool, where a lambda owns its arguments, and turn the outcome into a
 * Reply: JSON or null on success, the library's error otherwise. The transfers are awaited
 * instead, and the digest is computed right on the calling thread.
 */
#include "app/commands/file_commands.h"

#include <filesystem>

#include "base/utf8.h"
#include "cloud_transfer/download.h"
#include "cloud_transfer/upload.h"
#include "dataio/digest.h"
#include "dataio/library.h"
#include "dataio/project_text.h"

namespace gw::app::commands {

namespace {

// File work can wait on a slow or hung file system; it goes to the blocking pool so the runtime's workers
// stay free for every other command.
template <class F>
rt::Task<Reply> on_blocking_pool(F work) {
  // Two kinds of failure can come back. If the job itself failed there is no Reply, so its text is
  // made into an error; otherwise the Reply the work returned is passed on, error or not.
  auto job = co_await rt::run_blocking(std::move(work));
  if (!job.ok()) co_return err(job.error_text());
  co_return std::move(job).value();
}

}  // namespace

// Only the size limit is taken out of the services, so the job on the pool does not keep them
// alive.
rt::Task<Reply> read_text(Services services, ReplyRoom room, std::string path) {
  return on_blocking_pool(
      [limit = services->project_text_limit, room = std::move(room), path = std::move(path)]() -> Reply {
        // Its answer takes at least the text and its quotes: a page without that room gets nothing read.
        std::error_code ec;
        // With an error code this call does not throw. If the size cannot be read, the room check
        // is skipped and the read below reports its own error.
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        // Two bytes are added for the quotes: a text of 4 bytes asks for 6. A file over the limit
        // asks for no room, since the read gets the same limit and settles that case.
        if (!ec && size <= limit && !room.hold(static_cast<std::size_t>(size) + 2))
          return err("the page that asked has gone");
        auto text = dataio::read_project_text(path, {.limit = limit});
        if (!text) return std::move(text).error();
        return json::OrderedValue(std::move(text).value());
      });
}

rt::Task<Reply> save_text(Services services, std::string path, std::string contents) {
  return on_blocking_pool(
      [limit = services->project_text_limit, path = std::move(path), contents = std::move(contents)]() -> Reply {
        auto saved = dataio::save_project_text(path, contents, {.limit = limit});
        if (!saved) return std::move(saved).error();
        return null_reply();
      });
}

// Not a task: the caller's thread is busy until the whole file has been hashed.
Reply file_digest(std::string path) {
  auto digest = dataio::hash_file_blocking(path);
  if (!digest) return std::move(digest).error();
  return dataio::to_json(digest.value());
}

rt::Task<Reply> upload_file(std::string path, std::string url, std::map<std::string, std::string> headers,
                            shell::Channel on_progress) {
  // A page that went away just stops hearing progress; the upload goes on.
  auto send = [channel = std::move(on_progress)](const cloud_transfer::UploadProgress& p) {
    (void)channel.send_json(cloud_transfer::to_json(p));
  };
  // The strings are moved into the request because the task may be suspended for long, and the
  // request must not depend on the caller's copies.
  auto sent = co_await cloud_transfer::upload_file(
      {.path = std::move(path), .url = std::move(url), .headers = std::move(headers)}, std::move(send),
      cloud_transfer::default_transfer_settings());
  if (!sent) co_return std::move(sent).error();
  co_return null_reply();
}

rt::Task<Reply> copy_audio_to_folder(std::string source_path, std::string folder) {
  // The job returns a result of its own, so there are two checks: first whether the job ran, then
  // whether the copy worked.
  auto job = co_await rt::run_blocking([source_path = std::move(source_path), folder = std::move(folder)] {
    return dataio::copy_audio_blocking(source_path, folder);
  });
  if (!job.ok()) co_return err("не удалось скопировать аудиофайл: " + job.error_text());
  auto copied = std::move(job).value();
  if (!copied) co_return std::move(copied).error();
  // JSON text has to be UTF-8, while a file name on Linux can hold other bytes, hence the
  // conversion.
  co_return json::OrderedValue(utf8::lossy(*copied));
}

rt::Task<Reply> find_library_audio(std::string folder, std::vector<std::string> file_names) {
  auto job = co_await rt::run_blocking([folder = std::move(folder), file_names = std::move(file_names)] {
    return dataio::find_library_audio_blocking(folder, file_names);
  });
  if (!job.ok()) co_return err("Не удалось проверить папки медиатеки: " + job.error_text());
  // Begins as an empty object, so a result without names is answered with {} and not null. A name
  // with no file found keeps its key and gets null.
  json::OrderedValue reply = json::OrderedValue::object();
  for (auto& [name, path] : job.value())
    reply[name] = path ? json::OrderedValue(std::move(*path)) : json::OrderedValue(nullptr);
  co_return reply;
}

// An absent size is passed on as absent and not turned into zero.
rt::Task<Reply> download_audio_to_folder(std::string url, std::string authorization, std::string folder,
                                         std::string file_name, std::string checksum,
                                         std::optional<std::uint64_t> size_bytes) {
  auto path = co_await cloud_transfer::download_audio_to_folder({.url = std::move(url),
                                                                 .authorization = std::move(authorization),
                                                                 .folder = std::move(folder),
                                                                 .file_name = std::move(file_name),
                                                                 .checksum = std::move(checksum),
                                                                 .size_bytes = size_bytes},
                                                                cloud_transfer::default_transfer_settings());
  if (!path) co_return std::move(path).error();
  co_return json::OrderedValue(utf8::lossy(*path));
}

}  // namespace gw::app::commands

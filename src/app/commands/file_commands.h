/*
 * Declares the file commands that a dispatcher can call. They take their arguments by value, so a
 * task that outlives the call owns its data, and all answer with a Reply. Only the digest returns
 * it directly and not as a task.
 */
#pragma once
// Commands on files: project texts, digests, the media library and cloud transfers.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.h"

namespace gw::app::commands {

using Services = std::shared_ptr<const CommandServices>;

// The room is asked to hold the answer's size before the text is read.
rt::Task<Reply> read_text(Services services, ReplyRoom room, std::string path);
rt::Task<Reply> save_text(Services services, std::string path, std::string contents);
Reply file_digest(std::string path);

rt::Task<Reply> upload_file(std::string path, std::string url, std::map<std::string, std::string> headers,
                            shell::Channel on_progress);
rt::Task<Reply> copy_audio_to_folder(std::string source_path, std::string folder);
rt::Task<Reply> find_library_audio(std::string folder, std::vector<std::string> file_names);
rt::Task<Reply> download_audio_to_folder(std::string url, std::string authorization, std::string folder,
                                         std::string file_name, std::string checksum,
                                         std::optional<std::uint64_t> size_bytes);

}  // namespace gw::app::commands

#pragma once
// Where the companion application is reached and found, and how long each wait lasts. The defaults are what
// ships; tests use ephemeral ports, their own folders and short waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace gw::ab_host {

using std::chrono::milliseconds;

// How the companion's executable is searched for.
struct LaunchSettings {
  std::string executable_name = "Gigwarden Mixloft.exe";
  std::string user_install_subpath = "Programs/Gigwarden Mixloft/Gigwarden Mixloft.exe";
  std::string install_subpath = "Gigwarden Mixloft/Gigwarden Mixloft.exe";
  std::string build_tree_subpath = "../../prototype-host/build/GigwardenABHost_artefacts/Release/Gigwarden Mixloft.exe";
  std::string path_variable = "GIGWARDEN_MIXLOFT_PATH";
  std::string alternate_path_variable = "GIGWARDEN_AB_HOST_PATH";
  std::string user_programs_variable = "LOCALAPPDATA";
  std::string programs_variable = "ProgramFiles";

  // The shell's resource folder; this shell embeds its assets and has none.
  std::optional<std::filesystem::path> resource_folder;
  // None: the folder of the running executable.
  std::optional<std::filesystem::path> program_folder;
  // The source folder recorded at build time, in development builds only: in a shipped build another local
  // user might create that path.
  std::optional<std::filesystem::path> source_folder = development_source_folder();
  // Reads one environment variable; null: the process environment.
  std::function<std::optional<std::string>(const std::string&)> environment;

  static std::optional<std::filesystem::path> development_source_folder();
};

struct CompanionSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 47621;
  milliseconds connect_timeout{120};
  milliseconds send_timeout{300};
  milliseconds reply_timeout{3500};
  // A preparation sent without "async" may keep the companion busy this long before it answers.
  milliseconds preparation_reply_timeout{60000};
  std::size_t max_reply_bytes = 262144;
  milliseconds lock_wait{1000};
  milliseconds lock_poll{2};
  // How long a pending preparation is polled before it is cancelled.
  milliseconds preparation_deadline{60000};
  milliseconds poll_pause{10};
  std::size_t max_request_id_bytes = 128;
  LaunchSettings launch;
};

}  // namespace gw::ab_host

#pragma once
// The one logging service. Every record carries a target (the module that wrote it, e.g.
// "app_lib::audio") and goes, when its level passes (Info and above by default), to standard output and to
// two files in the log folder: "gigwarden.log" and one named after the application. Lines read
//   [2024-03-05][07:08:09][app_lib::stage_power][ERROR] stage power protection: ...
// in UTC. A file is deleted and begun afresh when the next record would take it past its size limit.
//
// Logging formats, locks and writes files: never call it from a real-time thread (device callbacks,
// the mixer).
//
//   gw::log::info("app_lib::audio", "loaded {} stems", n);
//   static const gw::log::Logger logger("app_lib::stage_power");
//   logger.error("stage power protection: {}", text);

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"

namespace gw::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct LogConfig {
  std::filesystem::path folder;        // empty: default_log_folder()
  std::string app_name = "Gigwarden";  // the application's file is app_name + ".log"
  uint64_t max_file_bytes = 40000;
  Level level = Level::Info;    // records above it (less severe) are dropped
  std::FILE* console = stdout;  // nullptr: no console output
};

// The application's data folder for logs: $XDG_DATA_HOME/gigwarden/logs, else ~/.local/share/gigwarden/logs.
std::filesystem::path default_log_folder();

// Sets up the outputs (creating the folder). Until then records go to standard output only.
// Failure: the folder or a file cannot be created (the system's text and the path).
Status configure(const LogConfig& config);

// Back to standard output only (tests).
void reset();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// One line as written to every output, newline included.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Trace)) write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

// A module's logger: the same calls with the target fixed.
class Logger {
 public:
  explicit Logger(std::string target) : target_(std::move(target)) {}
  const std::string& target() const { return target_; }

  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    log::error(target_, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    log::warn(target_, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    log::info(target_, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    log::debug(target_, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) const {
    log::trace(target_, f, std::forward<Args>(args)...);
  }

 private:
  std::string target_;
};

}  // namespace gw::log

/*
 * Turns a level, target and message into one UTC text line and hands it to a set of spdlog sinks:
 * a console stream and size-limited files. write() filters on an atomic level, copies the pointer
 * to the current sink set under g_mutex, then logs with that mutex released, relying on the lock
 * inside each sink. configure() and reset() swap in a whole new set under the same mutex, so a
 * writer sees either the old set or the new one.
 */
#include "base/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/files.h"

namespace gw::log {

namespace fs = std::filesystem;

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The formatter sees only spdlog's level, so this undoes to_spdlog() to find the name to print.
// Critical folds into Error, though to_spdlog() never produces it.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::trace:
      return Level::Trace;
    default:
      return Level::Info;
  }
}

void append_line(Level level, std::string_view target, std::string_view message,
                 std::chrono::system_clock::time_point when, spdlog::memory_buf_t& out) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r fills the caller's tm, where gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024-03.
  fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

// The record's logger name carries its target.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_line(from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()), msg.time, dest);
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// base_sink locks its mutex around sink_it_, so lines from different threads do not mix. The
// stream is borrowed and never closed here; it must stay open while any sink set still refers to
// it.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(std::FILE* out) : base_sink(std::make_unique<LineFormatter>()), out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), out_);
    std::fflush(out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

// One file kept: when a record would take it past the limit, the file is deleted and begun again.
class RestartingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens nothing: call open() first to learn of a failure, otherwise the first record opens the
  // file.
  RestartingFileSink(fs::path path, uint64_t max_bytes)
      : base_sink(std::make_unique<LineFormatter>()), path_(std::move(path)), max_bytes_(max_bytes) {}
  ~RestartingFileSink() override {
    if (file_) std::fclose(file_);
  }

  Status open() {
    // Append mode keeps what an earlier run wrote, and the size read below counts it towards the
    // limit.
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) return err(os_error_text(errno) + " at path " + quoted_path(path_));
    struct stat st{};
    size_ = fstat(fileno(file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // With a limit of 40000, 39960 + 111 = 40071 restarts the file, while a sum of exactly 40000
    // still fits. The size_ > 0 test lets a record larger than the limit go whole into an empty
    // file.
    if (file_ && size_ > 0 && size_ + buf.size() > max_bytes_) {
      std::fclose(file_);
      file_ = nullptr;
      ::unlink(path_.c_str());
    }
    // After a failed open file_ stays null, so this record is dropped and the next one tries
    // again.
    if (!file_ && !open().ok()) return;  // a log line is never worth failing the writer over
    std::fwrite(buf.data(), 1, buf.size(), file_);
    std::fflush(file_);
    size_ += buf.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  fs::path path_;
  uint64_t max_bytes_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

// Never changed once published. A replaced set lives until the last writer using it lets go, and
// its file sinks then close their files.
struct Outputs {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_mutex;
// Returns the shared pointer itself, not a copy, so hold g_mutex while reading or assigning it. It
// is built on first use with a stdout sink, which is why logging works before configure().
std::shared_ptr<const Outputs>& current() {
  static auto* outputs =
      new std::shared_ptr<const Outputs>(std::make_shared<Outputs>(Outputs{{std::make_shared<ConsoleSink>(stdout)}}));
  return *outputs;  // never destroyed: records may be written while the process exits
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

fs::path default_log_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // An empty or relative XDG_DATA_HOME counts as unset. Without HOME as well, the path becomes
  // relative to the working directory.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : ".") / ".local" / "share";
  }
  return base / "gigwarden" / "logs";
}

Status configure(const LogConfig& config) {
  const fs::path folder = config.folder.empty() ? default_log_folder() : config.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(os_error_text(ec.value()) + " at path " + quoted_path(folder));

  auto outputs = std::make_shared<Outputs>();
  if (config.console) outputs->sinks.push_back(std::make_shared<ConsoleSink>(config.console));
  std::vector<std::string> names;
  // Two sinks on one file would each keep their own size count and delete it under the other, so a
  // name matching "gigwarden" in any case adds no second file.
  if (!same_ignoring_case(config.app_name, "gigwarden")) names.push_back(config.app_name + ".log");
  names.push_back("gigwarden.log");
  for (const auto& name : names) {
    auto sink = std::make_shared<RestartingFileSink>(folder / name, config.max_file_bytes);
    GW_TRY_STATUS(sink->open());
    outputs->sinks.push_back(std::move(sink));
  }

  // The folder and files are ready before the swap, so a failure above leaves the old outputs and
  // level in force.
  std::lock_guard lock(g_mutex);
  current() = std::move(outputs);
  g_level.store(static_cast<int>(config.level));
  return {};
}

void reset() {
  std::lock_guard lock(g_mutex);
  current() = std::make_shared<Outputs>(Outputs{{std::make_shared<ConsoleSink>(stdout)}});
  g_level.store(static_cast<int>(Level::Info));
}

// Lower numbers are more severe: at Info (3), Warn (2) passes and Debug (4) is dropped.
bool enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<const Outputs> outputs;
  {
    std::lock_guard lock(g_mutex);
    outputs = current();
  }
  // Only views the target and message, which is enough because the sinks write before this call
  // returns. The time is taken once here, so every output shows the same one.
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : outputs->sinks) sink->log(msg);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  spdlog::memory_buf_t buf;
  append_line(level, target, message, when, buf);
  return std::string(buf.data(), buf.size());
}

}  // namespace gw::log

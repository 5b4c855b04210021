/*
 * Tests the logging service through its real outputs. FormatLine compares whole lines for a fixed
 * time; the LogService tests configure a temporary folder and console stream, log, and read the
 * results back. Those records carry the current time, so the tests skip the first 22 characters,
 * 12 for the date bracket and 10 for the time bracket. Outputs and level are global to the
 * process, so each fixture test ends with reset().
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace gw::log {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The flush and rewind are required between writing and reading on one stream. Reading starts at
// the beginning, so the result holds everything logged so far.
std::string read(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class LogService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("gw-log-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    console_ = std::tmpfile();
  }
  void TearDown() override {
    // Must come before fclose: the console sink holds the raw stream pointer, and a later record
    // would write to a closed stream.
    reset();
    std::fclose(console_);
    fs::remove_all(dir_);
  }
  LogConfig config() const { return {.folder = dir_, .app_name = "gigwarden-app", .console = console_}; }

  fs::path dir_;
  std::FILE* console_ = nullptr;
};

TEST(FormatLine, DateTimeTargetAndLevelInBracketsInUtc) {
  using namespace std::chrono;
  // The 999 ms show that the fraction is cut off, not rounded up to second 10.
  const auto when = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{999};
  EXPECT_EQ(format_line(Level::Info, "app_lib::audio", "text 1", when),
            "[2024-03-05][07:08:09][app_lib::audio][INFO] text 1\n");
  const std::pair<Level, const char*> names[] = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
  for (auto [level, name] : names) {
    EXPECT_EQ(format_line(level, "t", "m", when), std::string("[2024-03-05][07:08:09][t][") + name + "] m\n");
  }
}

TEST_F(LogService, ErrorGoesEverywhereAndDebugNowhere) {
  ASSERT_TRUE(configure(config()).ok());
  debug("app_lib::stage_power", "hidden {}", 1);
  trace("app_lib::stage_power", "hidden");
  const Logger power("app_lib::stage_power");
  power.error("stage power protection: {}", "Could not prevent idle system/display sleep");

  const std::string suffix =
      "[app_lib::stage_power][ERROR] stage power protection: Could not prevent idle system/display sleep\n";
  // The exact size matters as much as the text: a leaked debug or trace line would make the output
  // longer.
  for (const std::string& text : {read(console_), read(dir_ / "gigwarden.log"), read(dir_ / "gigwarden-app.log")}) {
    EXPECT_EQ(text.size(), 22 + suffix.size()) << text;  // one line: the two brackets of date and time, then ours
    EXPECT_EQ(text.substr(22), suffix);
  }
}

TEST_F(LogService, OneFileWhenTheNamesDifferOnlyInCase) {
  LogConfig shipped{.folder = dir_, .console = console_};  // the application's own name
  LogConfig upper = shipped;
  upper.app_name = "GIGWARDEN";
  for (const LogConfig& c : {shipped, upper}) {
    // The previous round's sinks may still have the deleted file open; configure() creates the
    // folder and file anew.
    fs::remove_all(dir_);
    ASSERT_TRUE(configure(c).ok());
    info("app_lib", "hello");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"gigwarden.log"}) << c.app_name;
  }
}

TEST_F(LogService, FileRestartsWhenARecordWouldPassTheLimit) {
  ASSERT_TRUE(configure(config()).ok());
  const fs::path file = dir_ / "gigwarden.log";
  const std::string msg(78, 'x');  // 22 + "[t][INFO] " (10) + 78 + newline = 111 bytes a line
  constexpr size_t kLine = 111;
  const size_t fit = 40000 / kLine;  // 360 lines = 39,960 bytes
  for (size_t i = 0; i < fit; ++i) info("t", "{}", msg);
  ASSERT_EQ(fs::file_size(file), fit * kLine);
  info("t", "{}", msg);  // 40,071 would pass 40,000
  EXPECT_EQ(fs::file_size(file), kLine);
  // The second file got the same lines and restarted on its own count.
  EXPECT_EQ(fs::file_size(dir_ / "gigwarden-app.log"), kLine);
}

TEST_F(LogService, ExistingFileSizeCountsTowardsTheLimit) {
  fs::create_directories(dir_);
  // The temporary stream closes at the end of this statement, so all 39,990 bytes are on disk when
  // configure() reads the size. The record adds 22 + 10 + 19 + 1 = 52 bytes, giving 40,042, past
  // the limit.
  std::ofstream(dir_ / "gigwarden.log") << std::string(39990, 'o');
  auto c = config();
  c.console = nullptr;
  ASSERT_TRUE(configure(c).ok());
  info("t", "more than ten bytes");
  EXPECT_EQ(read(dir_ / "gigwarden.log").substr(22), "[t][INFO] more than ten bytes\n");
}

TEST(DefaultLogFolder, FollowsXdgDataHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(default_log_folder(), fs::path("/data/x/gigwarden/logs"));
  unsetenv("XDG_DATA_HOME");
  // Needs HOME to be set, since a path cannot be built from a null pointer.
  EXPECT_EQ(default_log_folder(), fs::path(std::getenv("HOME")) / ".local/share/gigwarden/logs");
  if (old_xdg) setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace gw::log

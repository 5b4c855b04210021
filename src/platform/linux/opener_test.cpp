/*
 * Runs the real opener against a shell script named xdg-open in a temporary directory put first on
 * PATH. The script writes its argument count and first argument to the file named by GW_OPENER_OUT
 * and exits with GW_OPENER_EXIT, or 0 when that is unset. Tests steer it through the environment
 * and read the file back.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace gw::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in handler placed first on PATH under the real handler's name.
class SystemOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt_dir();
    fs::create_directories(dir_);
    out_ = dir_ / "seen";
    write_handler(
        "printf '%s\\n' \"$#\" > \"$GW_OPENER_OUT\"\nprintf '%s' \"$1\" >> \"$GW_OPENER_OUT\"\n"
        "exit \"${GW_OPENER_EXIT:-0}\"\n");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    setenv("GW_OPENER_OUT", out_.c_str(), 1);
    unsetenv("GW_OPENER_EXIT");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // The process id and test name keep test processes running at the same time out of each other's
  // directories.
  static std::string fmt_dir() {
    return "gw-opener-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void write_handler(const std::string& body) {
    auto path = dir_ / "xdg-open";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed ("Text file busy").
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string seen() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_, out_;
  std::string old_path_;
};

TEST_F(SystemOpenerTest, PassesTheAddressAsExactlyOneArgumentWithoutAShell) {
  // A shell would split this at the blanks and run the touch, so the absent file and the count of
  // 1 show that none was involved.
  const std::string url = "https://example.org/a b?q='x'&r=\"y\";$(touch " + (dir_ / "pwned").string() + ")`id`|cat *";
  auto opener = make_system_opener();
  ASSERT_TRUE(opener->open(url).ok());
  EXPECT_EQ(seen(), "1\n" + url);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(SystemOpenerTest, ReportsHowTheHandlerFailed) {
  setenv("GW_OPENER_EXIT", "4", 1);
  auto failed = make_system_opener()->open("mailto:band@example.org");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "xdg-open failed with exit status 4");

  auto missing = make_system_opener({.program = "gw-no-such-opener"})->open("tel:+100");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
}

TEST_F(SystemOpenerTest, AHandlerThatKeepsRunningCountsAsOpened) {
  // exec makes the sleep the opener's direct child; its 2 s far exceed the 50 ms settle time.
  write_handler("exec sleep 2\n");
  auto opener = make_system_opener({.settle_time = std::chrono::milliseconds(50)});
  EXPECT_TRUE(opener->open("https://example.org/").ok());
}

}  // namespace
}  // namespace gw::platform

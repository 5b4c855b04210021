/*
 * Runs the file-backed key store on real files under the temporary folder, and checks the path
 * default_key_file() picks from the environment. The fixture clears a folder of the test's own
 * before and after it. Each step builds a new store, so no key comes from an earlier store's
 * memory and the file itself is tested.
 */
#include "platform/secret_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace gw::platform {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gw-key-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Neither folder is made here: the store has to create them, which the 0700 check relies on.
    file_ = dir_ / "gigwarden" / "secret.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path dir_, file_;
};

TEST_F(KeyFileTest, MadeOnceOnlyForTheUserAndReadBackByTheNextProcess) {
  EXPECT_FALSE(make_key_file_store(file_)->key(false).ok());
  EXPECT_FALSE(fs::exists(file_));
  auto made = make_key_file_store(file_)->key(true);
  ASSERT_TRUE(made.ok()) << made.error_text();
  EXPECT_EQ(mode(file_), 0600u);
  EXPECT_EQ(mode(file_.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(file_), 32u);
  auto again = make_key_file_store(file_)->key(false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *made);
}

TEST_F(KeyFileTest, AKeyOthersMayReadOrThatIsNoKeyIsRefused) {
  ASSERT_TRUE(make_key_file_store(file_)->key(true).ok());
  ::chmod(file_.c_str(), 0644);
  EXPECT_EQ(make_key_file_store(file_)->key(true).error_text(), file_.string() + " may be read by others");
  ::chmod(file_.c_str(), 0600);
  // Truncating keeps mode 0600, so the permission check passes and the five bytes fail on length.
  std::ofstream(file_, std::ios::trunc) << "short";
  EXPECT_EQ(make_key_file_store(file_)->key(true).error_text(), file_.string() + " holds no key");
  fs::remove(file_);
  // The link itself is refused on opening, though create is set and its target can be read.
  fs::create_symlink("/dev/null", file_);
  EXPECT_FALSE(make_key_file_store(file_)->key(true).ok());
}

TEST(DefaultKeyFile, UnderTheUsersConfigurationFolder) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, as setenv may invalidate what getenv returned; later the pointers only tell
  // set from unset.
  const std::string saved = config ? config : "";
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  setenv("XDG_CONFIG_HOME", "/home/u/cfg", 1);
  EXPECT_EQ(default_key_file("gigwarden"), fs::path("/home/u/cfg/gigwarden/secret.key"));
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG base directory rules say
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_key_file("gigwarden"), fs::path("/home/u/.config/gigwarden/secret.key"));
  if (config)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace gw::platform

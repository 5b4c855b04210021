/*
 * Checks temporary files and atomic replacement against the real filesystem, including the exact
 * failure texts. Each fixture test works in its own folder, so listing that folder afterwards
 * shows whether a temporary file was left behind. Random names are matched by pattern, or made
 * repeatable with a fixed seed where the test depends on collisions.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

namespace gw {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder and removes it afterwards. The process id and the test name in
// the path keep tests running at the same time apart.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gw-files-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST(OsErrorText, SystemMessageAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(QuotedPath, EscapesBackslashesAndQuotes) {
  // Each backslash is doubled, each inner quote gains a backslash, and the whole is wrapped in
  // plain quotes.
  EXPECT_EQ(quoted_path("C:\\Users\\a \"b\".json"), "\"C:\\\\Users\\\\a \\\"b\\\".json\"");
}

TEST_F(Folder, TempFileIsNamedRandomlyAndDeletedWhenDropped) {
  fs::path path;
  {
    auto t = TempFile::create_in(dir_, {.prefix = "gigwarden-mixo-audio-", .suffix = ".bin"});
    ASSERT_TRUE(t.ok()) << t.error_text();
    path = t->path();
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("gigwarden-mixo-audio-[A-Za-z0-9]{6}\\.bin")));
    EXPECT_TRUE(fs::exists(path));
    struct stat st{};
    ASSERT_EQ(fstat(t->fd(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(path));

  auto kept = TempFile::create_in(dir_, {.prefix = "gigwarden-pcm-"});
  ASSERT_TRUE(kept.ok());
  const fs::path kept_path = kept->keep();
  kept = TempFile::create_in(dir_, {.prefix = "other-"});  // dropping the kept one must not delete it
  EXPECT_TRUE(fs::exists(kept_path));
}

TEST_F(Folder, TakenNamesAreSkippedUntilTheTriesRunOut) {
  // Each call with this seed walks the same three names. The first call takes name one, the second
  // finds it taken and takes name two, the third takes name three, and a fourth runs out of tries.
  const TempFileOptions fixed{.prefix = "p-", .tries = 3, .seed = 42};
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto t = TempFile::create_in(dir_, fixed);
    ASSERT_TRUE(t.ok()) << i;
    // Without keep() the file would be deleted at the end of the iteration and its name would be
    // free again.
    made.push_back(t->keep());
  }
  EXPECT_EQ(std::set<fs::path>(made.begin(), made.end()).size(), 3u);  // each try took the next name

  auto none = TempFile::create_in(dir_, fixed);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error_text(), "too many temporary files exist at path " + quoted_path(dir_));
}

TEST_F(Folder, CreateInMissingFolderNamesTheTemporaryPath) {
  // A missing folder is not a name collision, so the first try already fails and its path appears
  // in the text.
  auto t = TempFile::create_in(dir_ / "missing", {.prefix = ".tmp"});
  ASSERT_FALSE(t.ok());
  const std::string prefix =
      "No such file or directory (os error 2) at path \"" + (dir_ / "missing").string() + "/.tmp";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
  // the random end is matched separately below.
  EXPECT_EQ(t.error_text().rfind(prefix, 0), 0u) << t.error_text();
  EXPECT_TRUE(std::regex_search(t.error_text(), std::regex("/\\.tmp[A-Za-z0-9]{6}\"$")));
}

TEST_F(Folder, WriteAtomicallyReplacesTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "project.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the replacement begins.
  std::ofstream(target) << "old";
  // The byte order mark and the CRLF show that the bytes are written without conversion.
  ASSERT_TRUE(write_file_atomically(target, std::string_view("\xEF\xBB\xBFnew\r\n")).ok());
  EXPECT_EQ(read(target), "\xEF\xBB\xBFnew\r\n");
  EXPECT_EQ(names(), std::vector<std::string>{"project.json"});
}

TEST_F(Folder, RelativeTargetResolvesAgainstTheCurrentDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  const Status s = write_file_atomically("bare.json", std::string_view("x"));
  // The current directory belongs to the whole process. It is restored before the assertion, which
  // would leave the function on failure.
  fs::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error_text();
  EXPECT_EQ(read(dir_ / "bare.json"), "x");
}

TEST_F(Folder, FailedReplaceKeepsTheTargetAndDeletesTheTemporaryFile) {
  const fs::path target = dir_ / "taken";
  fs::create_directories(target / "child");  // a non-empty folder cannot be replaced by a file
  const Status s = write_file_atomically(target, std::string_view("data"));
  ASSERT_FALSE(s.ok());
  // This text comes from the rename and names no path, unlike failures to create or write the
  // temporary file.
  EXPECT_EQ(s.error_text(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target / "child"));
  // Only the original folder is listed, so the temporary file was deleted when the rename failed.
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST_F(Folder, WriteAtomicallyFailureTexts) {
  // The write already fails at creating the temporary file, so the text names that file's path and
  // not a.json.
  const Status missing = write_file_atomically(dir_ / "nope" / "a.json", std::string_view("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(std::regex_match(
      missing.error_text(),
      std::regex("No such file or directory \\(os error 2\\) at path \".*/nope/\\.tmp[A-Za-z0-9]{6}\"")))
      << missing.error_text();

  // Neither path has a file name: one is empty, the other is only the root.
  for (const char* no_name : {"", "/"}) {
    const Status s = write_file_atomically(no_name, std::string_view("x"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_text(), "у файла нет родительского каталога");
  }
}

}  // namespace
}  // namespace gw

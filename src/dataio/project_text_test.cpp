/*
 * Runs the project text reader and saver against real files in a scratch folder that belongs to
 * one test. A test prepares a file with write() or an earlier save, makes the call, then compares
 * the returned text or error, the bytes on disk through slurp(), and often the folder listing.
 * That listing shows whether a save, successful or refused, left a temporary file behind. The last
 * test forks a reader process that races against repeated saves.
 */
#include "dataio/project_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace gw::dataio {
namespace {

namespace fs = std::filesystem;
// Spelled out apart from kProjectTooLarge, so a change to the message shown to the user fails
// here.
constexpr std::string_view kTooLarge = "файл проекта превышает 32 МБ";

class ProjectTextTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Directory order is unspecified, so comparing this with a list is dependable only while the
  // folder holds at most one entry, as in the tests below.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  // The process id and test name keep tests that run in parallel out of each other's folders. The
  // fixture is built anew for each test, with current_test_info() already set.
  fs::path dir_ = fs::temp_directory_path() / ("gw-text-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(ProjectTextTest, ReadsTextExactlyAsStored) {
  // The byte order mark and the CRLF must both survive: 3 + 4 = 7 bytes in, 7 bytes out.
  EXPECT_EQ(*read_project_text(write("bom.json", "\xEF\xBB\xBF{\r\n}")), "\xEF\xBB\xBF{\r\n}");
  EXPECT_EQ(*read_project_text(write("empty.json", "")), "");
  // The explicit length of 6 keeps the NUL bytes, where a plain literal would end at the first
  // one. 0xFF can never occur in UTF-8, so the text is refused.
  EXPECT_EQ(read_project_text(write("utf16.json", std::string("\xFF\xFE{\0}\0", 6))).error_text(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(read_project_text(path("missing.json")).error_text(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_project_text(dir_.string()).error_text(), "Is a directory (os error 21)");
}

TEST_F(ProjectTextTest, SizeLimitOnDisk) {
  const std::string at_limit = path("at.json");
  const std::string over = path("over.json");
  // truncate() stretches the empty file with zero bytes, so 32 MiB need not be written. NUL is
  // valid UTF-8, which lets the file at the limit pass the encoding check too.
  ASSERT_EQ(::truncate(write("at.json", "").c_str(), kProjectTextLimit), 0);
  ASSERT_EQ(::truncate(write("over.json", "").c_str(), kProjectTextLimit + 1), 0);
  auto read = read_project_text(at_limit);
  ASSERT_TRUE(read.ok()) << read.error_text();
  EXPECT_EQ(read->size(), kProjectTextLimit);
  EXPECT_EQ(read_project_text(over).error_text(), kTooLarge);
  ::chmod(over.c_str(), 0);  // refused before opening, so even an unreadable file gives the size text
  EXPECT_EQ(read_project_text(over).error_text(), kTooLarge);
}

// A reported size of 0 gives the reader a 1-byte buffer, which grows to 65536 once filled; finding
// "Name:" shows that reading went past that first byte.
TEST_F(ProjectTextTest, FilesWithoutATrueLengthAreReadWhole) {
  // /proc reports a length of 0 for files that hold text.
  auto proc = read_project_text("/proc/self/status");
  ASSERT_TRUE(proc.ok()) << proc.error_text();
  EXPECT_NE(proc->find("Name:"), std::string::npos);
}

TEST_F(ProjectTextTest, SaveLimitCountsBytes) {
  const std::string target = path("p.json");
  ASSERT_TRUE(save_project_text(target, std::string(kProjectTextLimit, 'a')).ok());
  EXPECT_EQ(fs::file_size(target), kProjectTextLimit);

  const std::string other = path("q.json");
  EXPECT_EQ(save_project_text(other, std::string(kProjectTextLimit + 1, 'a')).error_text(), kTooLarge);
  std::string cyrillic;
  // Each letter takes 2 bytes, so 16777217 of them make 33554434 bytes, two over the limit,
  // although the character count is far below it.
  for (int i = 0; i < 16777217; ++i) cyrillic += "ж";
  EXPECT_EQ(save_project_text(other, cyrillic).error_text(), kTooLarge);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"p.json"});
}

TEST_F(ProjectTextTest, SaveWritesExactBytesAndLeavesNoTemporaryFile) {
  // The old text has 26 bytes and the new one 16, so a save that wrote over the file without
  // shortening it would leave a visible tail.
  const std::string target = write("p.json", "old content that is longer");
  ASSERT_TRUE(save_project_text(target, "{\r\n  \"a\": \"ё\"\n}").ok());
  EXPECT_EQ(slurp(target), "{\r\n  \"a\": \"ё\"\n}");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"p.json"});

  // A bare file name lands in the current directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the save.
  // EXPECT rather than ASSERT lets that happen even when the save fails.
  fs::current_path(dir_);
  EXPECT_TRUE(save_project_text("bare.json", "x").ok());
  fs::current_path(cwd);
  EXPECT_EQ(slurp(path("bare.json")), "x");
}

TEST_F(ProjectTextTest, SaveFailures) {
  EXPECT_EQ(save_project_text("", "x").error_text(), "у файла нет родительского каталога");
  EXPECT_EQ(save_project_text("/", "x").error_text(), "у файла нет родительского каталога");

  const std::string missing_folder = path("nowhere") + "/p.json";
  const std::string text = save_project_text(missing_folder, "x").error_text();
  const std::string prefix = "No such file or directory (os error 2) at path \"" + path("nowhere") + "/.tmp";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_EQ(text.size(), prefix.size() + 7);  // six random characters and the closing quote
  EXPECT_FALSE(fs::exists(path("nowhere")));

  // A folder in the target's place cannot be replaced: the folder stays, no temporary file is left.
  fs::create_directory(path("taken"));
  // The type check on the existing target answers here, before a temporary file is made.
  EXPECT_EQ(save_project_text(path("taken"), "x").error_text(), "Is a directory (os error 21)");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"taken"});

  // A path ending in a separator still has its parent: the save goes on and the move answers.
  EXPECT_EQ(save_project_text(path("taken") + "/", "x").error_text(), "Not a directory (os error 20)");
  // The slashes are trimmed only to find the parent folder. The target keeps them, and a regular
  // file cannot be moved to a name that ends in a slash.
  EXPECT_EQ(save_project_text(path("fresh") + "//", "x").error_text(), "Not a directory (os error 20)");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_empty(path("taken")));
}

// A reader in another process never sees a partly written file while it is replaced over and over.
TEST_F(ProjectTextTest, ReplacementIsAtomicForAnotherProcess) {
  const std::string target = path("p.json");
  // The two texts differ in both length and letter, so a short read, a mixture or a leftover tail
  // matches neither.
  const std::string a(200 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  ASSERT_TRUE(save_project_text(target, a).ok());

  // Closing the write end of `stop` tells the child to finish; `report` carries its counts back.
  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  // Allocated before the fork because the child must not call the allocator. 1 MiB is more than
  // either text, so a whole file always fits.
  std::vector<char> buffer(1 << 20);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent may have other threads.
    ::close(stop[1]);
    std::uint64_t reads = 0, torn = 0;
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      // A zero timeout makes this a check without waiting. Hang-up is reported even though only
      // POLLIN was asked for, but only once the child's own copy of the write end is closed.
      if (::poll(&p, 1, 0) == 1) break;  // the parent closed its end
      const int fd = ::open(target.c_str(), O_RDONLY);
      // A name that is missing even for a moment counts as a failure, since a rename swaps the
      // file without a gap.
      if (fd < 0) {
        ++torn;
        continue;
      }
      std::size_t n = 0;
      for (ssize_t r; (r = ::read(fd, buffer.data() + n, buffer.size() - n)) > 0;) n += static_cast<std::size_t>(r);
      ::close(fd);
      const bool whole = (n == a.size() && std::memcmp(buffer.data(), a.data(), n) == 0) ||
                         (n == b.size() && std::memcmp(buffer.data(), b.data(), n) == 0);
      ++reads;
      if (!whole) ++torn;
    }
    // Sixteen bytes are below the size a pipe writes in one piece, so the parent's single read
    // gets both counts.
    const std::uint64_t out[2] = {reads, torn};
    (void)!::write(report[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(report[1]);
  // The file starts as `a` and i = 0 saves `b`, so every round really changes the contents.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(save_project_text(target, i % 2 ? a : b).ok()) << i;
  ::close(stop[1]);
  std::uint64_t result[2] = {0, 0};
  // Blocks until the child reports. With the parent's write end closed, a child that died early
  // gives 0 bytes here instead of a hang.
  ASSERT_EQ(::read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without this, a child that never read anything would pass the torn count below.
  EXPECT_GT(result[0], 0u) << "the reader never ran";
  EXPECT_EQ(result[1], 0u) << "torn or missing reads out of " << result[0];
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"p.json"});
}

}  // namespace
}  // namespace gw::dataio

#include "dataio/library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

namespace gw::dataio {
namespace {

namespace fs = std::filesystem;

class LibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gw-library-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::permissions(dir_, fs::perms(0755));  // the unprivileged search below must reach it
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "lib" / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }
  fs::path write(const fs::path& rel, const std::string& bytes) {
    const fs::path path = dir_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ostringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(LibraryTest, CopyPicksTheNextFreeName) {
  struct Case {
    std::string source;                // file name of the source
    std::vector<std::string> present;  // other files of those names already in the library
    std::string stored;                // the name the copy gets
  };
  const Case cases[] = {
      {"song.mp3", {}, "song.mp3"},
      {"song.mp3", {"song.mp3", "song (2).mp3"}, "song (3).mp3"},
      {"README", {"README"}, "README (2)"},
      {".hidden", {".hidden"}, ".hidden (2)"},
      {"live.take1.wav", {"live.take1.wav"}, "live.take1 (2).wav"},
      {"odd.", {"odd."}, "odd (2)."},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const fs::path lib = dir_ / ("lib" + std::to_string(++round));
    for (const auto& name : c.present) write(lib / name, "other " + name);
    const fs::path source = write(fs::path("picked") / std::to_string(round) / c.source, "the audio " + c.source);
    auto r = copy_audio_blocking(source.string(), lib.string());
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, (lib / c.stored).string());
    EXPECT_EQ(read(*r), "the audio " + c.source);
    for (const auto& name : c.present) EXPECT_EQ(read(lib / name), "other " + name);
    EXPECT_EQ(names_in(lib).size(), c.present.size() + 1);  // no temporary file left over
  }
}

TEST_F(LibraryTest, CopyOfTheLibraryFileItselfCopiesNothing) {
  const fs::path song = write("real/lib/song.mp3", "audio");
  fs::create_directory_symlink(dir_ / "real/lib", dir_ / "lib-link");
  fs::create_symlink(song, dir_ / "song.mp3");  // a link elsewhere under the same name
  struct Case {
    fs::path source, folder;
  };
  const Case cases[] = {
      {song, dir_ / "real/lib"},
      {song, dir_ / "lib-link"},
      {dir_ / "lib-link/song.mp3", dir_ / "real/lib"},
      {dir_ / "song.mp3", dir_ / "real/lib"},
  };
  for (const auto& c : cases) {
    auto r = copy_audio_blocking(c.source.string(), c.folder.string());
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, (c.folder / "song.mp3").string());
  }
  EXPECT_EQ(names_in(dir_ / "real/lib"), std::vector<std::string>{"song.mp3"});
}

TEST_F(LibraryTest, CopyFailures) {
  const std::string missing = (dir_ / "none.mp3").string();
  EXPECT_EQ(copy_audio_blocking(missing, (dir_ / "lib").string()).error_text(),
            "исходный аудиофайл не найден: " + missing);
  EXPECT_EQ(copy_audio_blocking(dir_.string(), (dir_ / "lib").string()).error_text(),
            "исходный аудиофайл не найден: " + dir_.string());
  const fs::path source = write("a.mp3", "x");
  write("file", "not a folder");
  EXPECT_EQ(copy_audio_blocking(source.string(), (dir_ / "file/lib").string()).error_text(),
            (dir_ / "file/lib").string() + ": Not a directory (os error 20)");
  // A library that does not exist yet is made, parents and all.
  auto made = copy_audio_blocking(source.string(), (dir_ / "new/deep/lib").string());
  ASSERT_TRUE(made.ok()) << made.error_text();
  EXPECT_EQ(read(*made), "x");
}

// The copy runs out of room half way (a file size limit, which holds for root too): the library keeps
// no partial file, neither under the final name nor under a temporary one.
TEST_F(LibraryTest, InterruptedCopyLeavesNothing) {
  const fs::path source = write("big.wav", std::string(3 << 20, 'a'));
  const fs::path lib = dir_ / "lib";
  fs::create_directories(lib);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 1 << 20, .rlim_max = 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = copy_audio_blocking(source.string(), lib.string());
    const std::string text = r.ok() ? "copied" : r.error_text();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(text.starts_with("File too large (os error 27) at path \"" + lib.string() + "/.tmp")) << text;
  EXPECT_TRUE(names_in(lib).empty());
}

// The page copies picked files in parallel: copies of different files that share a name, started at the
// same moment, each get a name of their own and none replaces another.
TEST_F(LibraryTest, CopiesAtTheSameMomentNeverShareAName) {
  constexpr int kCopies = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const fs::path lib = dir_ / ("lib" + std::to_string(round));
    std::vector<fs::path> sources;
    for (int i = 0; i < kCopies; ++i)
      sources.push_back(write(fs::path("picked") / std::to_string(round) / std::to_string(i) / "song.mp3",
                              std::string(256 << 10, static_cast<char>('a' + i))));
    std::vector<Result<std::string>> replies(kCopies, err("not run"));
    std::barrier start(kCopies);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCopies; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = copy_audio_blocking(sources[i].string(), lib.string());
      });
    for (auto& t : threads) t.join();
    std::set<std::string> paths;
    for (int i = 0; i < kCopies; ++i) {
      ASSERT_TRUE(replies[i].ok()) << replies[i].error_text();
      EXPECT_TRUE(read(*replies[i]) == read(sources[i])) << *replies[i] << " holds another file";
      paths.insert(*replies[i]);
    }
    EXPECT_EQ(paths.size(), std::size_t{kCopies});
    EXPECT_EQ(names_in(lib).size(), std::size_t{kCopies});  // and no temporary file left over
  }
}

// A copy or download killed half way leaves its temporary file; the next copy into the folder takes away
// those nobody has written to for an hour, and nothing else.
TEST_F(LibraryTest, TheNextCopySweepsStaleTemporaries) {
  const fs::path lib = dir_ / "lib";
  struct Entry {
    std::string name;
    bool folder;
    bool old;
    bool stays;
  };
  const Entry entries[] = {
      {".tmpAb3xZ9", false, true, false},     // left by a killed copy
      {".tmpQ7w2Er", false, false, true},     // a copy still writing
      {".tmpAb3xZ9.wav", false, true, true},  // not a name of ours
      {".tmpAb3x", false, true, true},       {".tmpFolder", true, true, true}, {"song.mp3", false, true, true},
  };
  const auto hours_ago = [](const fs::path& p) {
    const timespec times[2] = {{.tv_sec = ::time(nullptr) - 7200, .tv_nsec = 0},
                               {.tv_sec = ::time(nullptr) - 7200, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  for (const auto& e : entries) {
    if (e.folder)
      fs::create_directories(lib / e.name);
    else
      write(lib / e.name, "partial");
    if (e.old) hours_ago(lib / e.name);
  }
  const fs::path source = write("picked/take.wav", "audio");
  ASSERT_TRUE(copy_audio_blocking(source.string(), lib.string()).ok());
  std::vector<std::string> expected{"take.wav"};
  for (const auto& e : entries)
    if (e.stays) expected.push_back(e.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(lib), expected);
}

class LibrarySearchTest : public LibraryTest {
 protected:
  // lib/a.mp3 and lib/sub/a.mp3 (twice: null), lib/sub/deep/b.mp3 (once), lib/c.mp3 a link to b.mp3 (no
  // hit), links back up (a loop), to a folder inside and to a folder outside, outside/x.mp3 (never
  // reached), lib/locked/d.mp3 in a folder only its owner may list.
  void SetUp() override {
    LibraryTest::SetUp();
    write("lib/a.mp3", "1");
    write("lib/sub/a.mp3", "2");
    b_ = write("lib/sub/deep/b.mp3", "3");
    write("outside/x.mp3", "4");
    write("lib/locked/d.mp3", "5");
    write("lib/z/after.mp3", "6");
    fs::create_symlink(b_, dir_ / "lib/c.mp3");
    fs::create_directory_symlink(dir_ / "lib", dir_ / "lib/sub/deep/loop");
    fs::create_directory_symlink(dir_ / "lib/sub", dir_ / "lib/sub-again");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "lib/out");
    fs::create_directory_symlink(dir_ / "lib", dir_ / "lib-link");
    fs::permissions(dir_ / "lib/locked", fs::perms(0700));
    for (const char* d : {"lib", "lib/sub", "lib/sub/deep", "lib/z", "outside"})
      fs::permissions(dir_ / d, fs::perms(0755));
  }

  const std::vector<std::string> asked_ = {"a.mp3",     "b.mp3",       "c.mp3", "d.mp3", "x.mp3",
                                           "after.mp3", "sub/b.mp3",   "",      ".",     "..",
                                           "C:b.mp3",   "nowhere.mp3", "b.mp3"};
  fs::path b_;
};

TEST_F(LibrarySearchTest, FindsEachNameOnceOrMarksItAmbiguous) {
  // Given through a link, the root is the real folder, and so are the answers.
  const LibraryMatches found = find_library_audio_blocking((dir_ / "lib-link").string(), asked_);
  const std::string real = fs::canonical(dir_ / "lib").string();
  LibraryMatches expected = {{"a.mp3", std::nullopt},
                             {"b.mp3", real + "/sub/deep/b.mp3"},
                             {"after.mp3", real + "/z/after.mp3"},
                             {"d.mp3", real + "/locked/d.mp3"}};
  if (::geteuid() != 0) expected.erase("d.mp3");  // only root may list the locked folder
  EXPECT_EQ(found, expected);
  EXPECT_EQ(find_library_audio_blocking((dir_ / "missing").string(), asked_), LibraryMatches{});
  EXPECT_EQ(find_library_audio_blocking(real, {}), LibraryMatches{});
  EXPECT_EQ(find_library_audio_blocking(real, {"../outside/x.mp3", "/etc/passwd"}), LibraryMatches{});
}

// Searched by an unprivileged user (root lists every folder), the locked folder contributes nothing and
// the walk goes on past it.
TEST_F(LibrarySearchTest, AFolderThatCannotBeListedIsSkipped) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, path] : find_library_audio_blocking((dir_ / "lib").string(), asked_))
      out[name] = path ? nlohmann::json(*path) : nlohmann::json(nullptr);
    const std::string text = out.dump();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string real = fs::canonical(dir_ / "lib").string();
  EXPECT_EQ(
      nlohmann::json::parse(text),
      nlohmann::json({{"a.mp3", nullptr}, {"b.mp3", real + "/sub/deep/b.mp3"}, {"after.mp3", real + "/z/after.mp3"}}));
}

}  // namespace
}  // namespace gw::dataio

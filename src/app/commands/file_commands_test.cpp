// File and device commands as the page invokes them, against the faults a live machine has: pipes and
// devices where files are expected, drivers that hang, links, crashed saves and forged paths.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>

#include "ab_host/ab_host_core.h"
#include "app/dispatch.h"
#include "audio/devices/device_layer.h"
#include "audio/facade/audio_engine.h"

namespace gw::shell {
// Failures show the answer, not its bytes.
inline void PrintTo(const Answer& answer, std::ostream* out) { *out << (answer.ok ? "ok " : "error ") << answer.text; }
}  // namespace gw::shell

namespace gw::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Answer;

// A driver stuck inside its host listing until the test lets it go.
class HangingLayer final : public audio::devices::DeviceLayer {
 public:
  // Waiting gives up the mutex, so the counters can still be read and other callers can enter
  // while one is stuck. The entry is counted and announced before the wait, which is how a test
  // knows that the driver has been reached.
  std::vector<audio::devices::HostId> available_hosts() override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  // No device is needed in these tests, so opening a host simply fails.
  Result<std::unique_ptr<audio::devices::Host>> open_host(audio::devices::HostRole) override {
    return err("audio host unavailable");
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // Returns false after 20 seconds instead of blocking the test run for good when fewer than n
  // calls arrive.
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }
  // The flag is never set back, so later listings pass straight through, and a second release at
  // the end of a test changes nothing.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// Gives each test a folder, a runtime and a dispatcher of its own. Unlike a plain invoke and wait,
// a command can also be started and left pending, which the tests with stuck drivers need.
class FileCommands : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  // The pipe's open end is closed before the folder goes; -1 means that the test never opened one.
  void TearDown() override {
    if (idle_writer_ >= 0) ::close(idle_writer_);
    fs::remove_all(dir_);
  }

  // Returns at once with a future, so several commands can be under way together. The promise is
  // shared because the callback that holds it has to be copyable and outlives this function. A
  // second answer to the same command would throw in set_value.
  std::future<Answer> start(std::string name, json::Value args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    auto invocation = shell::Invocation::create(std::move(name), std::move(args),
                                                [promise](Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_.handle_invoke(invocation));
    return answered;
  }
  // A command that never answers becomes a failed answer with its own text, so the comparison in
  // the test fails and the run goes on. Each future can be waited for just once, since get empties
  // it.
  static Answer wait(std::future<Answer>& answer) {
    if (answer.wait_for(20s) != std::future_status::ready) return {false, "no answer within 20 s"};
    return answer.get();
  }
  Answer invoke(std::string name, json::Value args) {
    auto answer = start(std::move(name), std::move(args));
    return wait(answer);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary that closes at the end of its statement, so the bytes are written
  // before the path is returned. Returning the path lets a test write a file right inside the
  // arguments.
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A directory is listed in no fixed order, so the names are sorted. The order is by byte:
  // capitals come before small letters.
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A pipe with a writer that never writes: a read waits on it for good.
  std::string idle_fifo() {
    const std::string fifo = path("idle.fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, opening a pipe for both reading and writing does not wait for a partner. Because
    // this end stays open, a reader would neither get data nor see the end of the file.
    idle_writer_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(idle_writer_, 0);
    return fifo;
  }
  // Commands that load audio take the engine from the registry, so tests that use them call this
  // first.
  std::shared_ptr<audio::AudioEngine> manage_engine() {
    auto engine = audio::AudioEngine::start({}, {.sweep_temp_files = false});
    states_->manage(engine);
    return engine;
  }

  // The process id and the test's name together keep parallel runs and the tests of one run apart.
  fs::path dir_ = fs::temp_directory_path() / ("gw-file-commands-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
  int idle_writer_ = -1;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  // With only two workers, a few commands that blocked them would stop everything else. The tests
  // on hung listings start four and thirty at once to show that this does not happen.
  rt::Runtime runtime_{{.worker_threads = 2}};
  // Takes the runtime's address, so the runtime must be declared before it and is destroyed after
  // it.
  std::shared_ptr<CommandServices> services_ = [this] {
    auto s = std::make_shared<CommandServices>();
    s->runtime = &runtime_;
    return s;
  }();
  Dispatcher dispatcher_{AppHandle{states_, nullptr}, services_};
};

TEST_F(FileCommands, PipesDevicesAndFoldersAreRefusedAtOnce) {
  manage_engine();
  const std::string idle = idle_fifo();
  // A plain open for reading would already wait here, before any read, which makes it a different
  // fault from the idle pipe.
  const std::string lonely = path("lonely.fifo");  // no writer at all
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
  const std::string folder = path("folder");
  fs::create_directory(folder);
  // Device nodes of our own (tests run as root): a mistaken write must never reach the system's.
  const std::string zero = path("zero");
  // Used for saving, while the other device is used for reading: a read from that one would never
  // come to an end.
  const std::string null = path("null");
  ASSERT_EQ(::mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const std::string pipe_text = "not a regular file (a named pipe)";
  const std::string device_text = "not a regular file (a character device)";
  const std::string folder_text = "Is a directory (os error 21)";
  // A record with one stem, where only the path changes from case to case.
  const auto stems = [](const std::string& p) {
    return json::Value{{"stems", {{{"id", "a"}, {"path", p}, {"enabled", true}, {"volume", 1}}}}};
  };
  struct Case {
    std::string command;
    json::Value args;
    std::string text;
  };
  // The text commands answer with the bare reason, while the digest and the audio commands put the
  // path in front. In the prefetch case the first path is an ordinary file, so the answer has to
  // name the second one.
  const Case cases[] = {
      {"read_text", {{"path", idle}}, pipe_text},
      {"read_text", {{"path", lonely}}, pipe_text},
      {"read_text", {{"path", zero}}, device_text},
      {"read_text", {{"path", folder}}, folder_text},
      {"file_digest", {{"path", idle}}, idle + ": " + pipe_text},
      {"file_digest", {{"path", lonely}}, lonely + ": " + pipe_text},
      {"file_digest", {{"path", zero}}, zero + ": " + device_text},
      {"save_text", {{"path", idle}, {"contents", "{}"}}, pipe_text},
      {"save_text", {{"path", null}, {"contents", "{}"}}, device_text},
      {"audio_load", {{"path", idle}}, idle + ": " + pipe_text},
      {"audio_load", {{"path", lonely}}, lonely + ": " + pipe_text},
      {"audio_load", {{"path", folder}}, folder + ": " + folder_text},
      {"audio_load_stems", stems(lonely), lonely + ": " + pipe_text},
      {"audio_load_stems", stems(zero), zero + ": " + device_text},
      {"audio_prefetch_stems", {{"paths", {write("a.wav", "RIFF"), idle}}}, idle + ": " + pipe_text},
  };
  // Each answer must come within the 20 seconds that the helper waits; a command that opened an
  // idle pipe would run into that limit.
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), (Answer{false, c.text})) << c.command << " " << c.args.dump();
  }
  // The pipes and the devices are still what they were.
  EXPECT_TRUE(fs::is_fifo(idle));
  // A save that put a new file in place of its target would have left a regular file under this
  // name.
  EXPECT_TRUE(fs::is_character_file(null));
  // The exact listing also shows that the refused saves left no temporary file behind.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"a.wav", "folder", "idle.fifo", "lonely.fifo", "null", "zero"}));
}

TEST_F(FileCommands, HungDeviceListingsAnswerInTimeAndLeaveTheWorkersFree) {
  auto layer = std::make_shared<HangingLayer>();
  // Releases on every way out, also when an ASSERT ends the test early. As a local it is destroyed
  // before the fixture's runtime.
  struct ReleaseAtEnd {
    HangingLayer& layer;
    ~ReleaseAtEnd() { layer.release(); }  // the runtime's threads must be free to end with the test
  } release_at_end{*layer};
  // A listing may take 300 ms here before it is given up, which is far below the helper's 20
  // seconds.
  services_->device_layer = std::make_shared<SharedDeviceLayer>(layer, 300ms);
  const Answer not_answering{false, std::string(kDevicesNotAnsweringText)};

  // Four listings against two workers: if each of them held a worker, the read that follows could
  // not run.
  std::vector<std::future<Answer>> listings;
  for (int i = 0; i < 4; ++i)
    listings.push_back(start(i % 2 ? "audio_list_outputs" : "audio_list_output_info", json::Value::object()));
  // The listings wait for the one stuck in the driver, yet other commands run.
  EXPECT_EQ(invoke("read_text", {{"path", write("p.json", "{}")}}), (Answer{true, R"("{}")"}));
  // All four get the same text, the one that is in the driver and those waiting for it alike.
  for (auto& listing : listings) EXPECT_EQ(wait(listing), not_answering);

  // With that one still stuck past its time, a new listing answers at once and leaves the driver alone.
  ASSERT_TRUE(layer->wait_entered(1));
  EXPECT_EQ(invoke("audio_list_outputs", json::Value::object()), not_answering);
  // Five listings were asked for by now, and still only one call has gone into the driver.
  EXPECT_EQ(layer->entered(), 1);

  // Once the driver comes back, so do the listings.
  layer->release();
  Answer after = not_answering;
  // The stuck call needs a moment to return after the release, so the command is asked again until
  // its answer changes or ten seconds have passed.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       after == not_answering && std::chrono::steady_clock::now() < deadline;) {
    after = invoke("audio_list_outputs", json::Value::object());
  }
  // The released layer returns no hosts, which is an empty list and no error.
  EXPECT_EQ(after, (Answer{true, "[]"}));
}

// A burst of listings on a server that answers, only slowly: every caller gets the listing under way.
TEST_F(FileCommands, ListingsThatComeTogetherAllGetTheListing) {
  auto layer = std::make_shared<HangingLayer>();
  struct ReleaseAtEnd {
    HangingLayer& layer;
    ~ReleaseAtEnd() { layer.release(); }
  } release_at_end{*layer};
  // At 60 seconds the limit is longer than the helper's wait of 20, so in this test no listing can
  // be given up for being slow.
  services_->device_layer = std::make_shared<SharedDeviceLayer>(layer, 60s);

  std::vector<std::future<Answer>> listings;
  // Mixes both commands with and without the driver host: every third call, such as 0, 3 and 6,
  // sends skipAsio, and these fall on either command in turn.
  for (int i = 0; i < 30; ++i) {
    listings.push_back(start(i % 2 ? "audio_list_outputs" : "audio_list_output_info",
                             i % 3 ? json::Value::object() : json::Value{{"skipAsio", true}}));
  }
  ASSERT_TRUE(layer->wait_entered(2));  // one read of each kind, with or without the driver host
  // Thirty listings are waiting at this point, and a file read still gets its turn.
  EXPECT_EQ(invoke("read_text", {{"path", write("p.json", "{}")}}), (Answer{true, R"("{}")"}));
  layer->release();
  for (auto& listing : listings) EXPECT_EQ(wait(listing), (Answer{true, "[]"}));
}

// A read holds room for its answer in what its page may hold unsent before it reads: a page without the
// room gets nothing read and no answer. The room here rewrites the file when it is first asked, so the
// answer shows which came first.
TEST_F(FileCommands, ReadTextHoldsRoomForItsAnswerBeforeReading) {
  // Stands in for the page's room. It records the sizes asked for and grants any that are no
  // larger than a fixed number of bytes.
  class Room final : public shell::AnswerRoom {
   public:
    Room(std::size_t room, std::string rewrite, std::string with)
        : room_(room), rewrite_(std::move(rewrite)), with_(std::move(with)) {}
    // Only the first call rewrites the file. A command that read before asking would therefore
    // answer with the old text. The lock is there because the command runs on another thread than
    // the test.
    bool hold(std::size_t bytes) override {
      std::lock_guard lock(mu_);
      if (holds_.empty()) std::ofstream(rewrite_, std::ios::binary) << with_;
      holds_.push_back(bytes);
      return bytes <= room_;
    }
    std::size_t hand_over() override { return 0; }
    std::vector<std::size_t> holds() {
      std::lock_guard lock(mu_);
      return holds_;
    }

   private:
    // Each single request is compared with this number; requests are not added up.
    const std::size_t room_;
    const std::string rewrite_, with_;
    std::mutex mu_;
    std::vector<std::size_t> holds_;
  };
  // An empty answer means that the callback must not be called at all.
  struct Case {
    std::size_t room;
    std::optional<Answer> answer;
  };
  // The old text is two Cyrillic letters, 4 bytes in UTF-8, so the first request is for 6. A room
  // of 64 grants that and the new text comes back; a room of 0 refuses it.
  const Case cases[] = {{64, Answer{true, R"("после")"}}, {0, std::nullopt}};
  for (const Case& c : cases) {
    // Written anew for each case, because the case before has left the rewritten text in the file.
    const std::string file = write("p.json", "до");
    auto room = std::make_shared<Room>(c.room, file, "после");
    // The counter tells no answer from one answer, and would also show a second one.
    std::atomic<int> answers{0};
    std::optional<Answer> got;
    std::mutex mu;
    auto invocation = shell::Invocation::create(
        "read_text", json::Value{{"path", file}},
        [&](Answer a) {
          std::lock_guard lock(mu);
          got = std::move(a);
          ++answers;
        },
        {}, {}, {}, room);
    ASSERT_TRUE(dispatcher_.handle_invoke(invocation));
    // Polls for up to 4000 times 5 ms, which is 20 seconds. It watches the invocation and not the
    // callback, since without room the callback never comes.
    for (int i = 0; i < 4000 && !invocation->answered(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(invocation->answered()) << c.room;
    std::lock_guard lock(mu);
    EXPECT_EQ(got, c.answer) << c.room;
    EXPECT_EQ(answers, c.answer ? 1 : 0) << c.room;
    ASSERT_FALSE(room->holds().empty());
    // Looks at the first request only: the old size plus the two quotes, asked for before the new
    // text was known.
    EXPECT_EQ(room->holds().front(), std::string("до").size() + 2) << c.room;
  }
}

TEST_F(FileCommands, SaveLandsOnTheFileALinkEndsAtAndKeepsItsModeAndOwner) {
  struct Case {
    std::string what;
    std::string saved_through;  // the path handed to save_text
    std::string real_file;      // where the text must land
    mode_t mode;                // the real file's mode before and after
  };
  fs::create_directory(path("real"));
  const std::string real = write("real/project.json", "old");
  ::chmod(real.c_str(), 0600);
  // Gives the file an owner other than the test's own, so a save that made a new file without
  // restoring the owner would show.
  ASSERT_EQ(::chown(real.c_str(), 4321, 4321), 0);  // tests run as root
  fs::create_symlink(real, path("absolute-link.json"));
  // A relative target counts from the folder of the link, not from the process's working
  // directory.
  fs::create_symlink("real/project.json", path("relative-link.json"));
  // Two steps lead to the real file, so following a single link is not enough.
  fs::create_symlink("relative-link.json", path("link-to-link.json"));
  fs::create_symlink("real/new.json", path("dangling-link.json"));
  const std::string shared = write("real/shared.json", "old");
  ::chmod(shared.c_str(), 0664);
  const Case cases[] = {
      {"a private file", real, real, 0600},
      {"through an absolute link", path("absolute-link.json"), real, 0600},
      {"through a relative link", path("relative-link.json"), real, 0600},
      {"through a chain of links", path("link-to-link.json"), real, 0600},
      {"a group-writable file", shared, shared, 0664},
  };
  for (const Case& c : cases) {
    // The text names its case, so it differs each time and a save that landed elsewhere cannot
    // pass on what the previous case wrote.
    const std::string text = "{\"saved\": \"" + c.what + "\"}";
    ASSERT_EQ(invoke("save_text", {{"path", c.saved_through}, {"contents", text}}), (Answer{true, "null"})) << c.what;
    EXPECT_EQ(slurp(c.real_file), text) << c.what;
    struct stat st{};
    ASSERT_EQ(::stat(c.real_file.c_str(), &st), 0);
    // The mask drops the file type from the mode and keeps the permission bits along with the
    // set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
    // Only the private file was given a special owner, so the shared one is left out.
    if (c.real_file == real) EXPECT_EQ(st.st_uid, 4321u) << c.what;
  }
  // A link whose file does not exist yet creates that file; every link is still a link.
  ASSERT_EQ(invoke("save_text", {{"path", path("dangling-link.json")}, {"contents", "new"}}), (Answer{true, "null"}));
  EXPECT_EQ(slurp(path("real/new.json")), "new");
  // A save that replaced the link and not its target would have turned the link into a regular
  // file.
  for (const char* link : {"absolute-link.json", "relative-link.json", "link-to-link.json", "dangling-link.json"})
    EXPECT_TRUE(fs::is_symlink(path(link))) << link;
  // Three files and nothing else: the saves left no temporary file beside their targets.
  EXPECT_EQ(entries(path("real")), (std::vector<std::string>{"new.json", "project.json", "shared.json"}));
}

TEST_F(FileCommands, SaveSweepsStaleTemporaryFilesOfItsOwnPatternOnly) {
  // Writes a file and moves its access and modification times back by the given age, because the
  // sweep goes by age and a test cannot wait for hours.
  const auto aged = [&](const std::string& name, std::chrono::hours age) {
    const std::string p = write(name, std::string(1000, 'x'));
    const auto when = std::chrono::system_clock::now() - age;
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                               {std::chrono::system_clock::to_time_t(when), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // The pattern is ".tmp" and six more characters. This name fits and is two hours old;
  // ".tmpRecent" fits too, so only its age spares it. The others are just as old but have a
  // suffix, five characters, no leading dot or capitals.
  aged(".tmpAb12Z9", 2h);       // left by a save that was killed: swept
  aged(".tmpRecent", 0h);       // a save may be writing it now
  aged(".tmpAb12Z9.json", 2h);  // not our pattern
  aged(".tmpAb12Z", 2h);
  aged("tmpAb12Z9x", 2h);
  aged(".TMPAb12Z9", 2h);
  fs::create_directory(path(".tmpFolder"));
  fs::create_symlink(path("gone"), path(".tmpLinkZz"));

  ASSERT_EQ(invoke("save_text", {{"path", path("p.json")}, {"contents", "{}"}}), (Answer{true, "null"}));
  // Of the names set up above only ".tmpAb12Z9" is gone, and the saved file has been added.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{".TMPAb12Z9", ".tmpAb12Z", ".tmpAb12Z9.json", ".tmpFolder",
                                                     ".tmpLinkZz", ".tmpRecent", "p.json", "tmpAb12Z9x"}));
}

TEST_F(FileCommands, PathsHoldingANulAreRefusedWithoutTouchingTheShorterName) {
  manage_engine();
  states_->manage(std::make_shared<ab_host::AbHostCore>());
  const std::string project = write("p.json", "{\"real\": true}");
  // Functions that take C strings stop at the NUL, so they would see the name of the real project
  // file and not the .png.
  const std::string forged = project + std::string(1, '\0') + ".png";
  // Builds the expected refusal, which names both the argument and the command.
  const auto refused = [](const std::string& key, const std::string& command) {
    return Answer{false, "invalid args `" + key + "` for command `" + command + "`: the path contains a NUL character"};
  };
  struct Case {
    std::string command;
    json::Value args;
    std::string key;
  };
  // The names with a NUL inside are given with their length of 6, since a string made from the
  // bare literal would end at the NUL. In lists a valid entry comes first, so checking only the
  // first one would not be enough.
  const Case cases[] = {
      {"read_text", {{"path", forged}}, "path"},
      {"save_text", {{"path", forged}, {"contents", "overwritten"}}, "path"},
      {"file_digest", {{"path", forged}}, "path"},
      {"audio_load", {{"path", forged}}, "path"},
      {"audio_prefetch_stems", {{"paths", {project, forged}}}, "paths"},
      {"upload_file",
       {{"path", forged},
        {"url", "https://example.org"},
        {"headers", json::Value::object()},
        {"onProgress", {{"__channel", 1}}}},
       "path"},
      {"copy_audio_to_folder", {{"sourcePath", forged}, {"folder", dir_.string()}}, "sourcePath"},
      {"copy_audio_to_folder", {{"sourcePath", project}, {"folder", dir_.string() + '\0'}}, "folder"},
      {"find_library_audio",
       {{"folder", dir_.string()}, {"fileNames", {"a.wav", std::string("b\0.wav", 6)}}},
       "fileNames"},
      {"download_audio_to_folder",
       {{"url", "https://example.org/a"},
        {"authorization", ""},
        {"folder", dir_.string()},
        {"fileName", std::string("a\0.wav", 6)},
        {"checksum", ""}},
       "fileName"},
      {"ab_host_open", {{"preferredPath", forged}}, "preferredPath"},
      {"ab_host_launch", {{"preferredPath", forged}}, "preferredPath"},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke(c.command, c.args), refused(c.key, c.command)) << c.command;

  // Paths inside records and the one command that never fails.
  const json::Value stem = {{"id", "a"}, {"path", forged}, {"enabled", true}, {"volume", 1}};
  // Here the path sits inside a record, and the text comes without the key and the command.
  EXPECT_EQ(invoke("audio_load_stems", {{"stems", {stem}}}), (Answer{false, "the path contains a NUL character"}));
  // Such a path can name no file, so the answer is a successful false.
  EXPECT_EQ(invoke("path_exists", {{"path", forged}}), (Answer{true, "false"}));
  // The save with "overwritten" would have changed this file if the path had been cut at the NUL.
  EXPECT_EQ(slurp(project), "{\"real\": true}");
  // Nothing was created either, neither by the copies and the download nor as a leftover of the
  // save.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"p.json"});
}

}  // namespace
}  // namespace gw::app::commands

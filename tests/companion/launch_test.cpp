// Starting the companion: the stand-in program installed where the search looks for it, started as its
// own process, found running afterwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "companion_app.h"

namespace gw::companion_tests {
namespace {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then tells
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as an empty string. TearDown and the polling loops rely on
// this while the program has not written its files.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Launch : public CompanionApp {
 protected:
  void SetUp() override {
    port = free_port();
    CompanionSettings settings;
    settings.port = port;
    // The search is confined to this test's folder: the program folder lies inside it, the source
    // folder is off, and the environment knows no variable but LOCALAPPDATA. A companion installed
    // on the machine is therefore not found through these settings.
    settings.launch.program_folder = temp_.path() / "bin";
    settings.launch.source_folder.reset();
    settings.launch.environment = [root = temp_.path()](const std::string& name) -> std::optional<std::string> {
      if (name == "LOCALAPPDATA") return (root / "local").string();
      return std::nullopt;
    };
    use(std::make_shared<AbHostCore>(settings));
  }

  void TearDown() override {
    // Only the copy this test started, by its id.
    if (const std::string pid = read_text(temp_.path() / "companion.pid"); !pid.empty()) {
      const pid_t id = std::stoi(pid);
      ::kill(id, SIGTERM);
      // Signal 0 delivers nothing and only asks whether the process exists. Waiting up to 5 s for
      // it to go keeps it from writing into the folder while the fixture removes it.
      for (int i = 0; i < 500 && ::kill(id, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
  }

  // The stand-in program under the name and in the folder the search looks for, with its settings beside it.
  fs::path install() {
    const fs::path folder = temp_.path() / "local/Programs/Gigwarden Mixloft";
    fs::create_directories(folder);
    const fs::path exe = folder / "Gigwarden Mixloft.exe";
    fs::copy_file(GW_STANDIN_PROGRAM, exe);
    // The program reads its port and file paths from here, so this must be written before anything
    // launches it. The port is the one the core was given in SetUp.
    std::ofstream(folder / "companion.json") << json::Value{{"port", port},
                                                            {"requestLog", (temp_.path() / "requests.log").string()},
                                                            {"pidFile", (temp_.path() / "companion.pid").string()},
                                                            {"startLog", (temp_.path() / "starts.log").string()},
                                                            {"lifetimeSeconds", 120}}
                                                    .dump();
    return exe;
  }

  std::uint16_t port = 0;
};

// Answers are compared as text, so the keys must keep this order; hence the ordered value.
std::string launched(const fs::path& exe) {
  return json::write(json::OrderedValue{{"launched", true}, {"alreadyRunning", false}, {"path", exe.string()}});
}
const std::string kRunning = R"({"launched":false,"alreadyRunning":true,"path":""})";

TEST_F(Launch, StartsTheInstalledCompanionOnlyWhenItDoesNotAnswer) {
  const fs::path exe = install();
  // A preferred path of blanks counts as none given, so the installed program is the one started.
  EXPECT_EQ(invoke("ab_host_launch", {{"preferredPath", "  "}}), (shell::Answer{true, launched(exe)}));

  shell::Answer status;
  // The launch answers before the new process is listening, so the status is asked for up to 5 s.
  for (int i = 0; i < 500 && !(status = invoke("ab_host_status")).ok; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(json::Value::parse(status.text)["hostVersion"], "stand-in 1");

  EXPECT_EQ(invoke("ab_host_launch", {{"preferredPath", nullptr}}), (shell::Answer{true, kRunning}));
  // Opening never asks: a second copy starts and, finding the port taken, ends by itself.
  EXPECT_EQ(invoke("ab_host_open"), (shell::Answer{true, launched(exe)}));
  std::string starts;
  // Waits up to 10 s for two complete lines, one from each copy, since the second writes its line
  // after the command has answered.
  for (int i = 0;
       i < 1000 && std::count((starts = read_text(temp_.path() / "starts.log")).begin(), starts.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(starts.find(" listening\n"), std::string::npos) << starts;
  // 98 is the Linux number for an address in use, so this text ties the test to that platform.
  EXPECT_NE(starts.find(" cannot listen: Address already in use (os error 98)\n"), std::string::npos) << starts;
  // The two requests are the status call that succeeded and the check made by the second launch.
  // The first launch asked before the program existed, and ab_host_open sent nothing.
  EXPECT_EQ(read_text(temp_.path() / "requests.log"),
            std::string(R"({"command":"status"})") + "\n" + R"({"command":"status"})" + "\n");
}

TEST_F(Launch, AnyStatusReplyCountsAsRunningAndABusyConnectionStartsNothing) {
  auto standin = start_standin({.port = port});
  ASSERT_TRUE(standin);
  standin->add_fault({.command = "status", .kind = FaultKind::Reject, .text = "Starting", .times = 1});
  // A refusal still proves that something answers on the port, so the launch reports it as
  // running.
  EXPECT_EQ(invoke("ab_host_launch"), (shell::Answer{true, kRunning}));

  // Holding the connection here makes the command find it in use. It must answer with the busy
  // text instead of taking silence for a stopped companion.
  auto guard = core_->lock_connection();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(invoke("ab_host_launch"), (shell::Answer{false, std::string(ab_host::kBusyText)}));
  EXPECT_EQ(standin->commands(), (std::vector<std::string>{"status"}));
  EXPECT_FALSE(fs::exists(temp_.path() / "companion.pid"));
}

TEST_F(Launch, FailuresToFindOrStartAreTheCommandsErrors) {
  // Lists the places in search order: the preferred path, the program folder, then two folders
  // under LOCALAPPDATA. Nothing is installed in this test, so all four are tried and named.
  const std::string checked = "Mixloft was not found. Checked: " + (temp_.path() / "p.exe").string() + ", " +
                              (temp_.path() / "bin/Gigwarden Mixloft.exe").string() + ", " +
                              (temp_.path() / "local/Programs/Gigwarden Mixloft/Gigwarden Mixloft.exe").string() +
                              ", " + (temp_.path() / "local/Gigwarden Mixloft/Gigwarden Mixloft.exe").string();
  EXPECT_EQ(invoke("ab_host_launch", {{"preferredPath", (temp_.path() / "p.exe").string()}}),
            (shell::Answer{false, checked}));
  EXPECT_EQ(invoke("ab_host_open", {{"preferredPath", (temp_.path() / "p.exe").string()}}),
            (shell::Answer{false, checked}));
  // The folder exists, so the search accepts it, and the failure comes from starting it: executing
  // a directory gives error 13, permission denied.
  EXPECT_EQ(invoke("ab_host_open", {{"preferredPath", temp_.path().string()}}),
            (shell::Answer{false, "could not launch Mixloft: Permission denied (os error 13)"}));
  // A number where a path string belongs is refused, whatever the wording.
  EXPECT_FALSE(invoke("ab_host_open", {{"preferredPath", 7}}).ok);
}

TEST_F(Launch, TheStatusCommandAnswersTheWholeRecordOrTheFailure) {
  {
    // Nothing listens on the port yet. The text names the failure twice because the command tries
    // once more with a new connection.
    const shell::Answer down = invoke("ab_host_status");
    EXPECT_EQ(down, (shell::Answer{false, "Mixloft is not running; reconnect failed: Mixloft is not running"}));
  }
  auto standin = start_standin({.port = port});
  ASSERT_TRUE(standin);
  const shell::Answer up = invoke("ab_host_status");
  ASSERT_TRUE(up.ok) << up.text;
  EXPECT_TRUE(up.text.starts_with(R"({"ok":true,"protocolVersion":3,)")) << up.text;
  // Pins the number of top-level fields, so a field added to or dropped from the record has to be
  // changed here as well.
  EXPECT_EQ(json::OrderedValue::parse(up.text).size(), 43u);

  const std::pair<Fault, shell::Answer> cases[] = {
      {{.command = "status",
        .kind = FaultKind::Raw,
        .text = R"({"ok":false,"protocolVersion":3,"capabilities":["asyncPreparation"],"error":"Saving settings"})"},
       {false, "Saving settings"}},
      {{.command = "status", .kind = FaultKind::Raw, .text = R"({"ok":false,"protocolVersion":2})"},
       {false, "Mixloft rejected the command"}},
  };
  for (const auto& [fault, answer] : cases) {
    // The table is const, so the limit of one use is set on a copy. Each fault is then spent by
    // the single status call below and does not reach the next case.
    Fault f = fault;
    f.times = 1;
    standin->add_fault(f);
    // The first reply carries its own error text, which is passed on. The second has none and gets
    // the general wording; it also lacks the capability list, so the flag checked next turns false
    // again.
    EXPECT_EQ(invoke("ab_host_status"), answer);
    // The refused reply still tells whether the companion prepares asynchronously.
    EXPECT_EQ((*core_->lock_connection())->async_preparation, answer.text == "Saving settings");
  }
}

}  // namespace
}  // namespace gw::companion_tests

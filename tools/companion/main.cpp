// The stand-in companion as a program. Started without arguments (as the program under test starts its
// companion), it reads "companion.json" beside its own executable; a path argument names another file.
// Besides the stand-in's settings the file may hold "requestLog" (every request line is appended to it),
// "startLog" (one line per start: the process id and whether it listens), "pidFile" and "lifetimeSeconds" (it
// ends by itself after that long, so a failed test leaves nothing behind).
// It ends on SIGTERM or SIGINT.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "standin.h"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& text) {
  std::fprintf(stderr, "companion stand-in: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path config_path = argc > 1 ? fs::path(argv[1]) : self.parent_path() / "companion.json";
  nlohmann::json config;
  {
    std::ifstream in(config_path);
    if (!in) return fail("cannot read " + config_path.string());
    try {
      config = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      return fail(config_path.string() + ": " + e.what());
    }
  }
  auto settings = gw::companion::StandInConfig::from_json(config);
  if (!settings) return fail(settings.error_text());

  // Signals are taken synchronously below; every thread the stand-in starts inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (config.contains("requestLog")) {
    const std::string log = config["requestLog"].get<std::string>();
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot write " + log);
    settings->on_request = [fd](const std::string& line) {
      const std::string record = line + "\n";
      (void)!::write(fd, record.data(), record.size());
    };
  }
  auto standin = gw::companion::StandIn::start(std::move(settings).value());
  if (config.contains("startLog")) {
    std::ofstream(config["startLog"].get<std::string>(), std::ios::app)
        << ::getpid() << (standin ? " listening" : " cannot listen: " + standin.error_text()) << "\n";
  }
  if (!standin) return fail("cannot listen: " + standin.error_text());

  if (config.contains("pidFile")) {
    std::ofstream(config["pidFile"].get<std::string>()) << ::getpid() << "\n";
  }

  const long lifetime = config.value("lifetimeSeconds", 600L);
  const timespec limit{lifetime, 0};
  while (::sigtimedwait(&signals, nullptr, &limit) < 0 && errno == EINTR) {}
  (*standin)->stop();
  return 0;
}

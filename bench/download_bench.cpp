// Download of a 200 MB file over HTTPS from the stand-in storage server on loopback (its own process),
// against the curl command-line tool fetching the same URL into the same folder in the same run. Ours
// also hashes the body and checks the checksum, as every library download does. Prints the best of
// several runs: throughput, CPU time (user + system) and the ratios (ours / curl; below 1 means less).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_transfer/download.h"
#include "cloud_transfer/rules.h"
#include "dataio/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 200 << 20 is 209,715,200 bytes, exactly 200 blocks of 1 MiB, so the file written below has
// precisely this size and curl's result can be compared with it.
constexpr std::size_t kBytes = 200u << 20;

// Seconds and microseconds are summed separately, so no carry is needed: 0.7 s user plus 0.6 s
// system gives 0 + 1,300,000 / 1e6 = 1.3.
double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Returns the child's pid without waiting; the caller has to reap it. A stdout_fd below 0 leaves
// the child's output where the parent's goes.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    // execvp wants a null-terminated array of mutable pointers. They borrow from argv's strings,
    // which live until the process image is replaced. If exec fails, _exit(127) ends the child
    // without running the parent's exit handlers or flushing its copied stdio buffers.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

struct Run {
  double wall = 0;
  double cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in atoi and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string tmpl = (fs::temp_directory_path() / "gw-download-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  if (std::system((std::string(GW_MAKE_TEST_CERTS) + " " + (dir / "certs").string()).c_str()) != 0) return 1;
  fs::create_directories(dir / "root");
  {
    // The fixed seed gives the same body on every start, and random words leave nothing to
    // compress. Each block is 131,072 words of 8 bytes, 1 MiB.
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(dir / "root/big.bin", std::ios::binary);
    for (std::size_t written = 0; written < kBytes; written += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  std::string checksum;
  {
    std::ifstream in(dir / "root/big.bin", std::ios::binary);
    gw::dataio::Sha256 sha;
    std::vector<char> buf(1 << 20);
    // A short last read sets the stream's fail state but still delivers bytes, so gcount keeps
    // them in the hash; a read of nothing ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      sha.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(in.gcount())));
    checksum = sha.finish_hex();
  }

  // The server reports its ports through this pipe. The parent closes its own write end after the
  // spawn, otherwise fgets would never see end of file if the server exited without printing.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t server = spawn({GW_STORAGE_BIN, "--cert", (dir / "certs/server.pem").string(), "--key",
                              (dir / "certs/server.key").string(), "--root", (dir / "root").string()},
                             pipe_fds[1]);
  ::close(pipe_fds[1]);
  char line[256] = {};
  FILE* server_out = ::fdopen(pipe_fds[0], "r");
  // Blocks until the server has printed its line, so the port is known before the URL is built.
  if (!std::fgets(line, sizeof line, server_out)) return 1;
  unsigned https = 0, https2 = 0, http = 0;
  std::sscanf(line, "storage https=%u https2=%u http=%u", &https, &https2, &http);
  const std::string url = "https://127.0.0.1:" + std::to_string(https) + "/big.bin";

  gw::cloud_transfer::TransferSettings settings;
  std::ostringstream ca;
  ca << std::ifstream(dir / "certs/ca.pem").rdbuf();
  settings.extra_roots_pem = ca.str();
  const auto link = gw::cloud_transfer::parse_storage_url(url);

  // Starting values far above any real run, so the first measurement replaces them.
  Run ours{1e9, 1e9}, theirs{1e9, 1e9};
  for (int i = 0; i < runs; ++i) {
    // Removes the previous iteration's file, so each download starts without one.
    fs::remove_all(dir / "out");
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    auto r = gw::cloud_transfer::download_blocking(*link,
                                                   {.url = url,
                                                    .authorization = "",
                                                    .folder = (dir / "out").string(),
                                                    .file_name = "big.bin",
                                                    .checksum = checksum},
                                                   settings);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    ::getrusage(RUSAGE_SELF, &after);
    if (!r.ok()) {
      std::fprintf(stderr, "download failed: %s\n", r.error_text().c_str());
      return 1;
    }
    ours.wall = std::min(ours.wall, wall);
    // RUSAGE_SELF covers all threads of this process but not the server, which is a separate
    // child. Wall and CPU minima are kept independently and may come from different runs.
    ours.cpu = std::min(ours.cpu, cpu_seconds(after) - cpu_seconds(before));

    fs::remove_all(dir / "out");
    // curl's -o does not create missing folders by itself.
    fs::create_directories(dir / "out");
    // Taken before the fork, so curl's time includes starting its process.
    const auto t1 = Clock::now();
    const pid_t curl = spawn({"curl", "-s", "--fail", "--cacert", (dir / "certs/ca.pem").string(), "-o",
                              (dir / "out/big.bin").string(), url},
                             -1);
    int status = 0;
    // wait4 fills in the usage of this one child, so earlier curl runs do not add up.
    rusage child{};
    ::wait4(curl, &status, 0, &child);
    const double curl_wall = std::chrono::duration<double>(Clock::now() - t1).count();
    // The exit status is tested first because file_size throws when the file is missing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(dir / "out/big.bin") != kBytes) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.wall = std::min(theirs.wall, curl_wall);
    theirs.cpu = std::min(theirs.cpu, cpu_seconds(child));
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  // Decimal megabytes: 209.7 MB in 0.5 s prints as 419.4 MB/s.
  const double mb = static_cast<double>(kBytes) / 1e6;
  std::printf("%-6s %10s %10s %10s\n", "", "MB/s", "wall_s", "cpu_s");
  std::printf("%-6s %10.1f %10.3f %10.3f\n", "ours", mb / ours.wall, ours.wall, ours.cpu);
  std::printf("%-6s %10.1f %10.3f %10.3f\n", "curl", mb / theirs.wall, theirs.wall, theirs.cpu);
  std::printf("ratio (ours / curl): wall %.2f, cpu %.2f\n", ours.wall / theirs.wall, ours.cpu / theirs.cpu);
  return 0;
}

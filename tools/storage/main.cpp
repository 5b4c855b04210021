// The stand-in storage server as a process, for the browser and bridge tests and the benchmark:
//   gw_storage --cert server.pem --key server.key --root DIR [--token VALUE]
// prints "storage https=PORT https2=PORT http=PORT" once it listens, then serves until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <string_view>

#include "storage_server.h"

int main(int argc, char** argv) {
  gw::storage::StorageOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--cert")
      options.cert_file = argv[i + 1];
    else if (flag == "--key")
      options.key_file = argv[i + 1];
    else if (flag == "--root")
      options.root = argv[i + 1];
    else if (flag == "--token")
      options.token = argv[i + 1];
    else {
      std::fprintf(stderr, "gw_storage: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // Blocked before the server's thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  gw::storage::StorageServer server(options);
  server.start();
  std::printf("storage https=%u https2=%u http=%u\n", server.https_port(), server.second_https_port(),
              server.http_port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.stop();
  return 0;
}

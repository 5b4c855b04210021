#include <cstdio>

#include "base/log.h"

int main() {
  if (auto configured = gw::log::configure({}); !configured.ok()) {
    std::fprintf(stderr, "logging could not be set up: %s\n", configured.error_text().c_str());
    return 101;
  }
  gw::log::info("app_lib", "gigwarden started");
  return 0;
}

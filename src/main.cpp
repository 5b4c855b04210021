#include <spdlog/spdlog.h>

int main() {
  spdlog::info("gigwarden started");
  return 0;
}

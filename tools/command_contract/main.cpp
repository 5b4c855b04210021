// Writes the command contract of the C++ command table: to the given file, or to standard output.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/contract.h"

int main(int argc, char** argv) {
  const std::string text = gw::app::contract_text(gw::app::command_contract());
  if (argc < 2) {
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  const std::filesystem::path path = argv[1];
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

// Packs every file of the built front end into a C++ source: path, content type and bytes.
// Usage: asset_packer OUTPUT.cpp DIST_DIR PLACEHOLDER_DIR
// DIST_DIR is used when it holds an index.html, PLACEHOLDER_DIR otherwise.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "shell/content_type.h"

namespace fs = std::filesystem;

namespace {

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: asset_packer OUTPUT.cpp DIST_DIR PLACEHOLDER_DIR\n";
    return 2;
  }
  const fs::path output = argv[1];
  fs::path root = argv[2];
  if (root.empty() || !fs::is_regular_file(root / "index.html")) root = argv[3];

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  std::ostringstream src;
  src << "// Generated from " << root.string() << "; do not edit.\n"
      << "#include \"shell/embedded_assets.h\"\n\nnamespace gw::shell {\nnamespace {\n\n";
  std::ostringstream table;
  std::size_t index = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "asset_packer: cannot read " << file << "\n";
      return 1;
    }
    std::string path = "/" + fs::relative(file, root).generic_string();
    src << "const unsigned char f" << index << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i % 24 == 0) src << "\n";
      src << static_cast<unsigned>(bytes[i]) << ',';
    }
    if (bytes.empty()) src << "0";
    src << "};\n";
    table << "    {" << cpp_string(path) << ", " << cpp_string(std::string(gw::shell::content_type_for(path))) << ", {f"
          << index << ", " << bytes.size() << "}},\n";
    ++index;
  }
  src << "\nconst Asset kAssets[] = {\n"
      << table.str() << "};\n\n}  // namespace\n\n"
      << "AssetTable embedded_assets() { return kAssets; }\n\n}  // namespace gw::shell\n";

  // Unchanged output keeps the (large) generated source from being compiled again.
  const std::string text = src.str();
  {
    std::ifstream old(output, std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous == text) return 0;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good() ? 0 : 1;
}

/*
 * Runs the digest code on real files in a temporary folder named after the process, made before
 * each test and removed after it. Direct calls check checksums, lengths and error texts; the last
 * test goes through a runtime and the JSON form.
 */
#include "dataio/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace gw::dataio {
namespace {

namespace fs = std::filesystem;

class DigestTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& bytes) {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are written out
    // before the path is used.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  fs::path dir_ = fs::temp_directory_path() / ("gw-digest-" + std::to_string(::getpid()));
};

TEST_F(DigestTest, KnownDigests) {
  struct Case {
    std::string bytes;
    std::string checksum;
  };
  // The last case is exactly as long as the read buffer, so the end of the file falls on a buffer
  // boundary.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1048576, '\0'), "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58"},
  };
  for (const auto& c : cases) {
    auto d = hash_file_blocking(file("f", c.bytes));
    ASSERT_TRUE(d.ok()) << d.error_text();
    EXPECT_EQ(d->sizeBytes, c.bytes.size());
    EXPECT_EQ(d->checksum, c.checksum);
  }
}

TEST_F(DigestTest, FailuresNameThePath) {
  const std::string missing = (dir_ / "missing.wav").string();
  EXPECT_EQ(hash_file_blocking(missing).error_text(), missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(hash_file_blocking(dir_.string()).error_text(), dir_.string() + ": Is a directory (os error 21)");
}

TEST_F(DigestTest, ReplyThroughTheBlockingPool) {
  const std::string path = file("a.wav", "abc");
  rt::Runtime runtime({.worker_threads = 1});
  auto r = runtime.block_on(compute_file_digest(path));
  ASSERT_TRUE(r.ok());
  // Two layers: block_on()'s own result, then the digest's.
  ASSERT_TRUE(r.value().ok());
  // The comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(json::write(to_json(*r.value())),
            R"({"sizeBytes":3,"checksum":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
}

}  // namespace
}  // namespace gw::dataio

#pragma once

// A named pipe standing in for a stem file: its decoding blocks until the test feeds it, so a test knows
// a load is in the middle of decoding.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace gw::audio::testing {

class PipeStem {
 public:
  explicit PipeStem(std::string path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
  ~PipeStem() {
    if (fd_ >= 0) ::close(fd_);
  }
  PipeStem(const PipeStem&) = delete;
  PipeStem& operator=(const PipeStem&) = delete;
  const std::string& path() const { return path_; }

  // Returns once the decoder has opened the pipe.
  void wait_for_reader() {
    for (int i = 0; i < 10000 && fd_ < 0; ++i) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(fd_, 0) << "the decoder never opened " << path_;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }

  void feed(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace gw::audio::testing

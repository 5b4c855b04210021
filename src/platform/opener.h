#pragma once
// Hands an address to the desktop's default handler (browser, mail client, dialer, file manager).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace gw::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Passes `target` unchanged as one argument; it is never seen by a shell.
  virtual Status open(const std::string& target) = 0;
};

struct SystemOpenerSettings {
  std::string program = "xdg-open";  // looked up on PATH
  // A handler that fails usually fails at once; one that keeps running (a browser started in the
  // foreground) is taken as success after this long instead of holding the caller.
  std::chrono::milliseconds settle_time{1500};
};

std::unique_ptr<Opener> make_system_opener(SystemOpenerSettings settings = {});

// Records what would have been opened; `fail_with` makes every call fail with that text.
class FakeOpener final : public Opener {
 public:
  Status open(const std::string& target) override;
  std::vector<std::string> opened() const;
  void fail_with(std::string text);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::string failure_;
};

}  // namespace gw::platform

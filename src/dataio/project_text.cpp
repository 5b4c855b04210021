#include "dataio/project_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/utf8.h"
#include "dataio/unique_fd.h"

namespace gw::dataio {

Result<std::string> read_project_text(const std::string& path, const ProjectTextSettings& settings) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > settings.limit) return err(std::string(kProjectTooLarge));

  // Non-blocking so that a pipe without a writer reads as empty instead of holding the task forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return err(os_error_text(errno));
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return err(os_error_text(errno));

  // One byte more than the limit tells a text that is too long from one that is exactly at it.
  const std::uint64_t cap = settings.limit + 1;
  std::string bytes;
  std::uint64_t room = std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(st.st_size) + 1);
  bytes.resize(static_cast<std::size_t>(room));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() == cap) break;
      // The length on disk was wrong (a growing file, a pipe, a device): grow geometrically up to the cap.
      room = std::min<std::uint64_t>(cap, std::max<std::uint64_t>(room * 2, 65536));
      bytes.resize(static_cast<std::size_t>(room));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > settings.limit) return err(std::string(kProjectTooLarge));
  bytes.resize(filled);
  if (!utf8::is_valid(bytes)) return err("stream did not contain valid UTF-8");
  return bytes;
}

Status save_project_text(const std::string& path, std::string_view contents, const ProjectTextSettings& settings) {
  if (contents.size() > settings.limit) return err(std::string(kProjectTooLarge));
  return write_file_atomically(path, contents);
}

}  // namespace gw::dataio

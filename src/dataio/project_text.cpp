#include "dataio/project_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/utf8.h"
#include "dataio/digest.h"
#include "dataio/temporaries.h"
#include "dataio/unique_fd.h"

namespace gw::dataio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoParent = "у файла нет родительского каталога";
constexpr int kMaxLinkHops = 40;  // the kernel's own limit

// Where a save must land: the file a chain of links ends at, so the links stay links and the user's file is
// the one that changes. A chain ending nowhere names the file the save creates.
Result<fs::path> final_target(fs::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return err(os_error_text(ec.value()));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return err(os_error_text(ELOOP));
}

}  // namespace

Result<std::string> read_project_text(const std::string& path, const ProjectTextSettings& settings) {
  if (path.find('\0') != std::string::npos) return err(std::string(kNulInPath));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  GW_TRY_STATUS(regular_file_status(st));
  if (static_cast<std::uint64_t>(st.st_size) > settings.limit) return err(std::string(kProjectTooLarge));
  GW_TRY(const UniqueFd fd, open_regular_file(path, st));

  // One byte more than the limit tells a text that is too long from one that is exactly at it.
  const std::uint64_t cap = settings.limit + 1;
  std::string bytes;
  std::uint64_t room = std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(st.st_size) + 1);
  bytes.resize(static_cast<std::size_t>(room));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() == cap) break;
      // The length on disk was wrong (a growing file, one under /proc): grow geometrically up to the cap.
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
  if (path.find('\0') != std::string::npos) return err(std::string(kNulInPath));

  // A trailing separator does not take the parent away: "a/b/" lives in "a", and the move then answers
  // what the system makes of the name.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed == "/") return err(std::string(kNoParent));
  const bool names_a_folder = trimmed.size() != path.size();

  fs::path target = path;
  if (!names_a_folder) {
    GW_TRY(target, final_target(target));
  }
  fs::path folder = names_a_folder ? fs::path(trimmed).parent_path() : target.parent_path();
  if (!folder.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return err(os_error_text(ec.value()));
    folder = folder.empty() ? cwd : cwd / folder;
  }

  struct stat old{};
  const bool replacing = !names_a_folder && ::stat(target.c_str(), &old) == 0;
  if (replacing) GW_TRY_STATUS(regular_file_status(old));

  sweep_stale_temporaries(folder, settings.stale_temporary_age);
  // A replaced file keeps who may read it: the temporary file is private until it has the old file's
  // owner and mode.
  GW_TRY(TempFile tmp,
         TempFile::create_in(folder, {.prefix = std::string(kTempPrefix), .mode = replacing ? 0600u : 0666u}));
  if (replacing) {
    // Only root may give a file away; anyone else keeps the file as their own (the group where allowed).
    if (::fchown(tmp.fd(), old.st_uid, old.st_gid) != 0) (void)!::fchown(tmp.fd(), static_cast<uid_t>(-1), old.st_gid);
    if (::fchmod(tmp.fd(), old.st_mode & 07777) != 0) return err(os_error_text(errno));
  }
  GW_TRY_STATUS(tmp.write_all(contents));
  return tmp.persist(target);
}

}  // namespace gw::dataio

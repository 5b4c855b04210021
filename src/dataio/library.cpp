#include "dataio/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "dataio/temporaries.h"
#include "dataio/unique_fd.h"

namespace gw::dataio {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 1048576;

bool has_metadata(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// "song (2).mp3" for "song.mp3"; "README (2)"; ".hidden (2)".
std::string numbered_name(const fs::path& name, unsigned long long n) {
  const std::string stem_bytes = name.stem().string();
  const std::string stem = utf8::is_valid(stem_bytes) ? stem_bytes : "audio";
  const std::string number = " (" + std::to_string(n) + ")";
  if (name.has_extension()) {
    const std::string extension = name.extension().string().substr(1);
    if (utf8::is_valid(extension)) return stem + number + "." + extension;
  }
  return stem + number;
}

Status copy_bytes(int source, TempFile& temp) {
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    if (n == 0) return {};
    GW_TRY_STATUS(temp.write_all(std::span(buffer.data(), static_cast<std::size_t>(n))));
  }
}

void sync_folder(const fs::path& folder) {
  const UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());  // the copy is in place already; this only makes it durable
}

// Gives the finished copy the name `target` only while no file has it, so that two copies that chose
// the same free name at the same moment cannot replace one another. False: the name was taken.
Result<bool> claim_name(TempFile& temp, const fs::path& target) {
  const char* from = temp.path().c_str();
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int refused = errno;
    if (refused == EEXIST) return false;
    if (refused != EINVAL && refused != ENOSYS && refused != EOPNOTSUPP) return err(os_error_text(refused));
    // A file system without that kind of rename: a second link is just as exclusive.
    if (::link(from, target.c_str()) == 0) {
      ::unlink(from);
    } else {
      const int unlinked = errno;
      if (unlinked == EEXIST) return false;
      if (unlinked != EPERM && unlinked != EOPNOTSUPP && unlinked != ENOSYS) return err(os_error_text(unlinked));
      // Neither: the plain move, exclusive only against names that exist before it.
      if (has_metadata(target)) return false;
      if (std::rename(from, target.c_str()) != 0) return err(os_error_text(errno));
    }
  }
  (void)temp.keep();
  sync_folder(target.parent_path());
  return true;
}

// A name the front end may ask for: one path component, not "." or "..", and no drive prefix, so that
// no name can reach outside the folder it is looked up in.
bool is_bare_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const bool drive =
      name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return true;
}

}  // namespace

Result<std::string> copy_audio_blocking(const std::string& source_path, const std::string& folder) {
  struct stat st{};
  if (::stat(source_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return err("исходный аудиофайл не найден: " + source_path);
  const fs::path name = fs::path(source_path).filename();
  if (name.empty() || name == "." || name == "..") return err("не удалось определить имя аудиофайла");
  const fs::path dir(folder);
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(folder + ": " + os_error_text(ec.value()));
  }
  std::error_code ec;
  const fs::path source = fs::canonical(source_path, ec);
  if (ec) return err(os_error_text(ec.value()));

  fs::path target = dir / name;
  if (has_metadata(target) && canonical_or_none(target) == source) return target.string();

  const UniqueFd input(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) return err(os_error_text(errno));
  sweep_stale_temporaries(dir);
  GW_TRY(TempFile temp, TempFile::create_in(dir, {.prefix = std::string(kTempPrefix), .mode = 0666}));
  GW_TRY_STATUS(copy_bytes(input.get(), temp));
  GW_TRY_STATUS(temp.sync());
  // The first free name at the moment the copy takes it: "name", then "name (2)", "name (3)"...
  for (unsigned long long n = 1;; target = dir / numbered_name(name, ++n)) {
    if (has_metadata(target)) continue;
    GW_TRY(const bool claimed, claim_name(temp, target));
    if (claimed) return target.string();
  }
}

LibraryMatches find_library_audio_blocking(const std::string& folder, const std::vector<std::string>& file_names) {
  LibraryMatches found;
  std::set<std::string> wanted;
  for (const auto& name : file_names)
    if (is_bare_name(name)) wanted.insert(name);
  if (wanted.empty()) return found;
  const auto root = canonical_or_none(folder);
  if (!root) return found;

  std::vector<fs::path> stack{*root};
  std::set<fs::path> visited{*root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();

    // The whole listing first: a folder that cannot be listed contributes nothing.
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) continue;
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    while (const dirent* e = ::readdir(handle)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") entries.push_back({std::string(n), e->d_type});
    }
    ::closedir(handle);

    for (const auto& name : wanted) {
      const fs::path candidate = dir / name;
      struct stat st{};
      if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto [it, fresh] = found.try_emplace(name, utf8::lossy(candidate.native()));
      if (!fresh) it->second.reset();
    }
    for (const auto& entry : entries) {
      const fs::path path = dir / entry.name;
      bool folder_entry = entry.type == DT_DIR;
      if (entry.type == DT_UNKNOWN) {
        struct stat st{};
        folder_entry = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!folder_entry) continue;
      const auto real = canonical_or_none(path);
      if (!real || !within(*root, *real) || !visited.insert(*real).second) continue;
      stack.push_back(*real);
    }
  }
  return found;
}

}  // namespace gw::dataio

/*
 * Builds the ordered list of places where the companion may be installed, picks the first one that
 * exists and starts it as a separate process. The list comes from a preferred path, environment
 * variables, known folders and a source tree; the search walks it and collects the paths it passed
 * over for the error text. Nothing is cached: each search reads its settings and variables again,
 * so a changed variable takes effect at the next call.
 */
#include "ab_host/launch.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/spawn.h"
#include "base/utf8.h"

extern char** environ;

namespace gw::ab_host {
namespace {

namespace fs = std::filesystem;

constexpr char kSeparator = '/';

// Unicode's White_Space property, on UTF-8 text.
size_t white_space_at(std::string_view s, size_t i) {
  // Reading past the end gives 0, which matches none of the bytes tested below, so a sequence cut
  // off at the end of the text counts as not white space.
  const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80 &&
      ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Cuts white space from both ends and keeps it inside. `end` moves only past bytes that are not
// white space: for " a b\t" start is 1, `end` goes to 2 after "a" and to 4 after "b", and the tab
// leaves it there, giving "a b". Text that is all white space leaves `end` at start, so the result
// is empty.
std::string trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = white_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    const size_t n = white_space_at(s, i);
    if (n == 0) {
      // Stepping by single bytes inside a longer character is harmless: continuation bytes are
      // 0x80 to 0xBF, and none of the first bytes tested for lies in that range.
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return std::string(s.substr(start, end - start));
}

// Appends the sub-path as written, without normalising it.
fs::path join(const fs::path& folder, const std::string& sub) {
  std::string text = folder.native();
  // "/a" and "/a/" both give "/a/x" for the sub-path "x"; an empty folder gives "/x".
  if (text.empty() || text.back() != kSeparator) text += kSeparator;
  return fs::path(text + sub);
}

std::optional<std::string> variable(const LaunchSettings& s, const std::string& name) {
  // A lookup function in the settings replaces the process environment completely; there is no
  // fallback to getenv when it finds nothing.
  if (s.environment) return s.environment(name);
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::optional<fs::path> running_program_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

bool entry_exists(const fs::path& p) {
  // stat follows symbolic links, so a dangling link counts as absent, as does a path that may not
  // be looked up.
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> LaunchSettings::development_source_folder() {
#ifdef GW_DEVELOPMENT_SOURCE_FOLDER
  return fs::path(GW_DEVELOPMENT_SOURCE_FOLDER);
#else
  return std::nullopt;
#endif
}

std::string display_path(const fs::path& path) { return utf8::lossy(path.native()); }

std::vector<fs::path> executable_candidates(const LaunchSettings& s, const std::optional<std::string>& preferred) {
  std::vector<fs::path> out;
  if (preferred) {
    if (std::string trimmed = trim(*preferred); !trimmed.empty()) out.emplace_back(std::move(trimmed));
  }
  // Unlike the preferred path, these values are not trimmed, and a variable that is set but empty
  // still adds a candidate.
  for (const std::string* name : {&s.path_variable, &s.alternate_path_variable}) {
    if (auto value = variable(s, *name)) out.emplace_back(*value);
  }
  if (s.resource_folder) out.push_back(join(*s.resource_folder, s.executable_name));
  if (auto folder = s.program_folder ? s.program_folder : running_program_folder()) {
    out.push_back(join(*folder, s.executable_name));
  }
  // Both sub-paths are tried under either variable, so the two variables add up to four
  // candidates, the user's first.
  for (const std::string* name : {&s.user_programs_variable, &s.programs_variable}) {
    if (auto value = variable(s, *name)) {
      out.push_back(join(*value, s.user_install_subpath));
      out.push_back(join(*value, s.install_subpath));
    }
  }
  if (s.source_folder) out.push_back(join(*s.source_folder, s.build_tree_subpath));
  return out;
}

Result<fs::path> locate_executable(const LaunchSettings& settings, const std::optional<std::string>& preferred) {
  const std::vector<fs::path> candidates = executable_candidates(settings, preferred);
  std::string checked;
  for (const fs::path& candidate : candidates) {
    if (entry_exists(candidate)) return candidate;
    if (!checked.empty()) checked += ", ";
    checked += display_path(candidate);
  }
  return err("Mixloft was not found. Checked: " + checked);
}

Status launch(const fs::path& executable) {
  // argv needs writable characters, hence the copy; it has to live until posix_spawn returns.
  std::string program = executable.native();
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the standard streams go to the companion, as on a system where handles are inherited only on request.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const ChildSignalDefaults signals;
  // posix_spawn returns the error number instead of setting errno, so `rc` is what goes into the
  // text. It takes the path as given and does not search PATH.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, signals.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err("could not launch Mixloft: " + os_error_text(rc));
  // The companion outlives us; a reaper only keeps it from lingering as a zombie if it ends first.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return {};
}

}  // namespace gw::ab_host

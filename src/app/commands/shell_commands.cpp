#include "app/commands/shell_commands.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "platform/opener.h"

namespace gw::app::commands {

Reply open_external_url(std::shared_ptr<const CommandServices> services, std::string url) {
  // Only the prefix is judged, byte for byte: the handler of the scheme deals with the rest.
  constexpr std::array<std::string_view, 4> kSchemes = {"https://", "http://", "mailto:", "tel:"};
  bool allowed = false;
  for (std::string_view scheme : kSchemes) allowed = allowed || url.starts_with(scheme);
  if (!allowed) return err("unsupported external URL scheme");
  if (auto opened = services->opener->open(url); !opened) return std::move(opened).error();
  return null_reply();
}

Reply path_exists(std::string path) {
  struct stat st{};
  // A NUL would cut the name short and ask about another file: such a name is invalid, so no file.
  if (path.find('\0') != std::string::npos) return json::OrderedValue(false);
  // stat follows links, so a link counts as its target and a dangling one as missing.
  return json::OrderedValue(::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
}

Reply stage_power_perform(std::shared_ptr<stage_power::StagePowerState> power, bool active) {
  if (auto done = power->perform(active); !done) return std::move(done).error();
  return null_reply();
}

}  // namespace gw::app::commands

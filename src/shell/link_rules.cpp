/*
 * Decides from a link's scheme, mouse button and modifier keys whether a click goes to the system.
 */
#include "shell/link_rules.h"

#include <cctype>

namespace gw::shell {
namespace {

bool has_scheme(std::string_view url, std::string_view scheme) {
  // The colon must follow at once, so "httpx:" and "https:" are not "http". `scheme` must be lower
  // case: only the URL is lowered.
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

}  // namespace

bool opens_externally(const LinkClick& click) {
  const bool external = has_scheme(click.url, "http") || has_scheme(click.url, "https") ||
                        has_scheme(click.url, "mailto") || has_scheme(click.url, "tel");
  if (!external || click.button != 1 || click.alt || click.meta) return false;
  return click.new_window || click.ctrl || click.shift;
}

}  // namespace gw::shell

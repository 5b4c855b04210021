#pragma once
// Which link clicks in the window leave the page for the desktop's default handler.
#include <string_view>

namespace gw::shell {

struct LinkClick {
  std::string_view url;
  bool new_window = false;  // the link would open a new window (target=_blank and the like)
  int button = 0;           // 1 main, 2 middle, 3 secondary; 0 when no mouse button made it
  bool ctrl = false, shift = false, alt = false, meta = false;
};

// http, https, mailto and tel links that would open a new window, or are clicked with Ctrl or Shift,
// go to the system; other buttons and Meta or Alt leave the click to the page. (A click the page has
// already handled never reaches here: it causes no navigation.)
bool opens_externally(const LinkClick& click);

}  // namespace gw::shell

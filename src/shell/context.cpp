/*
 * Builds the Context the shell starts from: identity, window settings, content security policy,
 * granted operations, service address, assets and icon. generate_context fills it step by step and
 * returns an error instead when the asset table lacks the window's page. The policy is stored as
 * directives with two marker sources, which render later replaces with the texts its caller
 * supplies.
 */
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "shell/shell.h"

namespace gw::shell {
namespace {

// The web service's base address and the two secure WebSocket origins of its rooms.
constexpr const char* kWebService = "https://api.gigwarden.app/api";
constexpr const char* kServiceSockets[] = {"wss://api.gigwarden.app", "wss://live.gigwarden.app"};

Status check_dev_url(const std::string& url) {
  // http://host:port/ on the loopback interface
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return err("development page " + url + " is not an http address");
  auto rest = std::string_view(url).substr(scheme.size());
  auto slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  auto authority = rest.substr(0, slash);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size())
    return err("development page " + url + " has no port");
  for (char c : authority.substr(colon + 1))
    if (c < '0' || c > '9') return err("development page " + url + " has an invalid port");
  auto host = authority.substr(0, colon);
  // The host is everything before the last colon and must match exactly, so "localhost:1@other:80"
  // is refused.
  if (host != "localhost" && host != "127.0.0.1")
    return err("development page " + url + " is not on the loopback interface");
  return ok_status();
}

// A dark rounded tile with an accent ring: the window icon.
std::vector<std::uint8_t> make_icon() {
  constexpr int n = 32;
  std::vector<std::uint8_t> px(n * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Measuring from pixel centres gives offsets from -15.5 to 15.5, which keeps the drawing
      // symmetric on an even width.
      const double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      // Each corner is an arc of radius 4 centred 12 from the middle on both axes. Pixel (0,0) is
      // 3.5 past that centre each way, a distance of about 4.95, so it is cut; pixel (2,0) is 1.5
      // and 3.5 past, about 3.8, so it stays.
      const bool corner =
          std::abs(dx) > 12 && std::abs(dy) > 12 && std::hypot(std::abs(dx) - 12, std::abs(dy) - 12) > 4;
      std::uint8_t* p = &px[(y * n + x) * 4];
      // The vector starts zeroed, so a skipped pixel keeps alpha 0.
      if (corner) continue;  // transparent
      const bool ring = r > 7.5 && r < 11.5;
      const bool dot = r < 3.5;
      p[0] = ring || dot ? 0xf5 : 0x1c;
      p[1] = ring || dot ? 0xa6 : 0x1f;
      p[2] = ring || dot ? 0x23 : 0x26;
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

// Compares paths exactly, leading slash included, and returns nullptr when no entry matches.
const Asset* find_asset(AssetTable table, std::string_view path) {
  for (const auto& a : table)
    if (a.path == path) return &a;
  return nullptr;
}

std::string ContentSecurityPolicy::render(std::string_view shell_files, std::string_view shell_commands) const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      std::string_view src = s;
      // A marker is replaced only when it is the whole source; inside a longer source it would be
      // written out unchanged.
      if (src == kShellFiles) src = shell_files;
      if (src == kShellCommands) src = shell_commands;
      // An empty replacement is dropped together with its blank, so a caller without such an
      // address still gets a well-formed directive.
      if (src.empty()) continue;
      out += ' ';
      out += src;
    }
  }
  return out;
}

Result<Context> generate_context(AssetTable assets) {
#ifdef GW_TEST_HOOKS
  if (const char* fail = std::getenv("GW_TEST_FAIL_CONTEXT"); fail && *fail)
    return err("context build failed on request of the test environment");
#endif
  Context c;
  c.identity = {
      .product_name = "Gigwarden",
      .version = "0.1.31",
      .identifier = "com.veltrano.gigwarden",
      .package_name = "gigwarden",
      .authors = "Veltrano",
      .description = "Conducts the set list, backing tracks, metronome and MIDI presets for live musicians.",
  };
  c.dev_url = "http://localhost:5173/";
  GW_TRY_STATUS(check_dev_url(c.dev_url));

  auto& w = c.window;
  w.label = "main";
  w.page = "index.html";
  w.title = "Gigwarden";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1080;
  w.min_height = 600;
  w.dark_theme = true;
  // Works with the switches below to keep page timers and rendering from slowing down while the
  // window is hidden or covered.
  w.background_throttling = false;
  w.browser_arguments =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-background-timer-throttling "
      "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";
  w.private_browsing = false;

  const std::string files(ContentSecurityPolicy::kShellFiles);
  const std::string commands(ContentSecurityPolicy::kShellCommands);
  // "https:" admits any https address but no WebSocket one, which is why the wss origins are
  // appended by name.
  std::vector<std::string> connect = {"'self'",
                                      commands,
                                      "http://localhost:5173",
                                      "ws://localhost:5173",
                                      "http://127.0.0.1:8787",
                                      "http://localhost:8787",
                                      "https:"};
  for (const char* s : kServiceSockets) connect.emplace_back(s);
  c.csp.directives = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", files, "blob:", "data:"}},
      {"media-src", {"'self'", files, "blob:", "data:"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", std::move(connect)},
  };

  c.grant = {"window:current_monitor", "window:is_maximized", "window:set_size", "window:destroy",
             "window:close_requested", "webview:set_zoom",    "dialog:open",     "dialog:save"};
  c.web_service = kWebService;
#ifdef GW_TEST_HOOKS
  // Tests point the pages at the stand-in web service.
  if (const char* service = std::getenv("GW_TEST_WEB_SERVICE"); service && *service) c.web_service = service;
#endif
  c.assets = assets;
  // Asset paths start with a slash and the window's page does not, so "index.html" is looked up as
  // "/index.html". This runs after both the page and the table are set.
  if (!find_asset(assets, "/" + w.page)) return err("the embedded front end has no /" + w.page);
  c.icon_rgba = make_icon();
  return c;
}

}  // namespace gw::shell

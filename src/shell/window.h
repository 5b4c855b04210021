#pragma once
// The desktop window: GTK 3 + WebKitGTK showing the embedded front end from the gigwarden: scheme.

#include "platform/opener.h"
#include "shell/hub.h"

namespace gw::shell {

inline constexpr std::string_view kPageScheme = "gigwarden";
inline constexpr std::string_view kPageOrigin = "gigwarden://app";
// The event a page hears when its window is asked to close while it listens for that.
inline constexpr std::string_view kCloseRequestedEvent = "gigwarden://close-requested";

struct WindowCallbacks {
  std::function<void()> on_ready;         // event loop running, window shown
  std::function<void()> on_exit_request;  // the window is going away
};

// Opens the GTK display; false (after a message on standard error) when there is none.
bool init_gtk();

// Creates the window and its web view and starts loading the page. GTK thread only. The window
// lives until it is destroyed, which ends the GTK main loop.
void open_window(const Context& context, std::shared_ptr<Hub> hub, std::shared_ptr<platform::Opener> opener,
                 WindowCallbacks callbacks);

// Closes the window as if the user had closed it with nobody listening. GTK thread only.
void destroy_window();

}  // namespace gw::shell

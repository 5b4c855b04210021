#pragma once
// The scripts the shell puts into its pages: they define window.__GIGWARDEN_IPC__, the one object
// the front end's bridge module talks to ({transport, webService, post(frameText),
// subscribe(onMessage, onClosed)}); `webService` is the configured web service's base address.
#include <string>
#include <string_view>

namespace gw::shell {

std::string window_ipc_script(std::string_view web_service);  // user script of the window (script messages)
std::string bridge_ipc_script(std::string_view web_service);  // served by the loopback bridge (WebSocket)
inline constexpr std::string_view kBridgeIpcPath = "/__gigwarden/ipc.js";
inline constexpr std::string_view kMessageHandlerName = "gigwarden";
// Delivers an array of core-to-page messages in the window.
inline constexpr std::string_view kWindowReceiveFunction = "__GIGWARDEN_RECEIVE__";

}  // namespace gw::shell

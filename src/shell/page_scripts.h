#pragma once
// The scripts the shell puts into its pages: they define window.__GIGWARDEN_IPC__, the one object
// the front end's bridge module talks to ({transport, post(frameText), subscribe(onMessage, onClosed)}).
#include <string_view>

namespace gw::shell {

extern const std::string_view kWindowIpcScript;  // user script of the window (script messages)
extern const std::string_view kBridgeIpcScript;  // served by the loopback bridge (WebSocket)
inline constexpr std::string_view kBridgeIpcPath = "/__gigwarden/ipc.js";
inline constexpr std::string_view kMessageHandlerName = "gigwarden";
// Delivers an array of core-to-page messages in the window.
inline constexpr std::string_view kWindowReceiveFunction = "__GIGWARDEN_RECEIVE__";

}  // namespace gw::shell

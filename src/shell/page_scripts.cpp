/*
 * Builds the two scripts that give a page its __GIGWARDEN_IPC__ object, one over the web view's
 * message handler and one over a WebSocket. Both hand incoming messages to a copy of the listener
 * set, so a listener may unsubscribe while it is called, and one that throws does not stop the
 * others. Both leave an object that is already there alone.
 */
#include "shell/page_scripts.h"

#include "shell/hub.h"

namespace gw::shell {
namespace {

constexpr std::string_view kWebServiceSlot = "__WEB_SERVICE__";

std::string with_web_service(std::string_view script, std::string_view web_service) {
  std::string out(script);
  const auto at = out.find(kWebServiceSlot);
  // The slot stands unquoted in the scripts, so json_string must supply the quotes as well as the
  // escapes. Only the first slot is filled; each script has one.
  if (at != std::string::npos) out.replace(at, kWebServiceSlot.size(), json_string(web_service));
  return out;
}

// The handler and receive function names are spelled out here and must change together with
// kMessageHandlerName and kWindowReceiveFunction. This transport never reports a close:
// subscribe() takes no second callback.
const std::string_view kWindowIpcScript = R"JS((() => {
  if (window.__GIGWARDEN_IPC__ || !window.webkit || !window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.gigwarden;
  if (!handler) return;
  const listeners = new Set();
  const define = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false });
  define('__GIGWARDEN_RECEIVE__', (messages) => {
    for (const message of messages) {
      for (const listener of [...listeners]) {
        try { listener(message); } catch (e) { console.error(e); }
      }
    }
  });
  define('__GIGWARDEN_IPC__', Object.freeze({
    transport: 'window',
    webService: __WEB_SERVICE__,
    post(frame) { handler.postMessage(frame); },
    subscribe(onMessage) {
      listeners.add(onMessage);
      return () => { listeners.delete(onMessage); };
    },
  }));
})();
)JS";

// `pending` is an array until the socket opens, then null. Frames posted early are queued and sent
// in order on opening; later ones go out directly. If the socket closes before it opens, the queue
// is discarded. After a close post() throws, and the callbacks given as onClosed are called.
const std::string_view kBridgeIpcScript = R"JS((() => {
  if (window.__GIGWARDEN_IPC__) return;
  // The page address carries the token on first load; later loads rely on the cookie it set.
  const token = new URLSearchParams(location.search).get('token');
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/bridge' +
    (token ? '?token=' + encodeURIComponent(token) : '');
  const listeners = new Set();
  const closers = new Set();
  let pending = [];
  let closed = false;
  const socket = new WebSocket(url);
  socket.onopen = () => {
    const frames = pending;
    pending = null;
    for (const frame of frames) socket.send(frame);
  };
  socket.onmessage = (e) => {
    if (typeof e.data !== 'string') return;
    let message;
    try { message = JSON.parse(e.data); } catch (err) { console.error(err); return; }
    for (const listener of [...listeners]) {
      try { listener(message); } catch (err) { console.error(err); }
    }
  };
  socket.onclose = () => {
    closed = true;
    pending = null;
    for (const closer of [...closers]) {
      try { closer(); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, '__GIGWARDEN_IPC__', {
    value: Object.freeze({
      transport: 'bridge',
      webService: __WEB_SERVICE__,
      post(frame) {
        if (closed) throw new Error('the connection to Gigwarden is closed');
        if (pending) pending.push(frame); else socket.send(frame);
      },
      subscribe(onMessage, onClosed) {
        listeners.add(onMessage);
        if (onClosed) closers.add(onClosed);
        return () => { listeners.delete(onMessage); if (onClosed) closers.delete(onClosed); };
      },
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace

std::string window_ipc_script(std::string_view web_service) { return with_web_service(kWindowIpcScript, web_service); }

std::string bridge_ipc_script(std::string_view web_service) { return with_web_service(kBridgeIpcScript, web_service); }

}  // namespace gw::shell

#pragma once
// Hosting a LAN session: the accept loop that starts one connection task per peer, and the host
// operation that ends the previous session, attaches the group, opens the peer listener and the discovery
// port, creates the master's shared parts and starts its tasks.

#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "base/runtime.h"
#include "local_session/records/session_status.h"
#include "local_session/state/local_session_state.h"
#include "net/tcp.h"

namespace gw::local_session {

// Accepts peers until `token` fires, then waits for every connection task it started (each ends on the
// same token) and closes the listener. A failed accept waits 50 ms before the next, so that a listener
// that keeps failing does not spin.
rt::Task<void> run_accept_loop(std::shared_ptr<LocalSessionState> state, std::unique_ptr<net::TcpListener> listener,
                               MasterLink link, rt::CancellationToken token);

// The body of `local_session_host`. Texts: the system's text when the peer listener cannot be opened,
// "локальное подключение уже использует другая копия Gigwarden" (the discovery port is taken), "не удалось
// открыть локальное подключение", "Подключение группы отменено" (a newer host, join or leave began). A host
// that fails after attaching the group withdraws the attachment again.
rt::Task<Result<LocalSessionStatus>> host_session(std::shared_ptr<LocalSessionState> state, std::string code,
                                                  std::string name);

}  // namespace gw::local_session

/*
 * Starts a hosted session and accepts its peers. host_session takes an operation number, attaches
 * the group to it, opens the TCP listener and the discovery socket, builds the shared link, starts
 * the tasks and only then stores the session under that number. Each failure on the way withdraws
 * the group's registration before the error is returned. The accept loop gives every peer
 * connection a copy of the same link, so all of them work on one transport and one participant
 * map.
 */
#include "local_session/master/master_session.h"

#include <string>
#include <utility>
#include <vector>

#include "local_session/commands/transport_commands.h"
#include "local_session/discovery/discovery_responder.h"
#include "local_session/master/event_queue.h"
#include "local_session/master/peer_connection.h"

namespace gw::local_session {

rt::Task<void> run_accept_loop(std::shared_ptr<LocalSessionState> state, std::unique_ptr<net::TcpListener> listener,
                               MasterLink link, rt::CancellationToken token) {
  std::vector<rt::TaskHandle<void>> connections;
  for (;;) {
    // Finished connections are dropped before each wait, so the list does not grow with every peer
    // that has come and gone.
    std::erase_if(connections, [](const auto& c) { return c.is_finished(); });
    auto [cancelled, accepted] = co_await rt::select(token.cancelled(), listener->accept());
    if (cancelled) break;
    if (!accepted) continue;
    if (!accepted->ok()) {
      // An accept error can persist, for example when descriptors run out; the pause keeps the
      // loop from spinning, and cancellation still ends it at once.
      auto [stop, paused] = co_await rt::select(
          token.cancelled(), rt::sleep(*state->env().clock, state->env().timings.accept_error_pause));
      if (stop) break;
      continue;
    }
    connections.push_back(
        state->runtime().spawn(handle_peer_connection(state, std::move(*accepted).value(), link, token)));
  }
  // Each connection ends on the same token; the listener stays open until the last one has.
  for (auto& c : connections) (void)co_await c.join();
  listener->close();
}

rt::Task<Result<LocalSessionStatus>> host_session(std::shared_ptr<LocalSessionState> state, std::string code,
                                                  std::string name) {
  const std::uint64_t operation = co_await begin_operation(*state);
  const LanEnvironment& env = state->env();
  // The operation number doubles as the lease, so a withdrawal names this session's registration
  // and not a later one.
  const std::string lease = std::to_string(operation);
  // The group is bound to the new session before any socket opens.
  if (env.group.attach_lan) env.group.attach_lan(operation, code);
  auto withdraw = [&env, &lease] {
    if (env.group.unregister) env.group.unregister("lan", lease);
  };
  EventSink listener = env.session_listener ? env.session_listener(operation, code) : EventSink();

  // Port 0 lets the system choose a free TCP port; peers learn it from the discovery answer.
  auto tcp_listener = env.tcp ? env.tcp->listen({net::Address4::any(), 0})
                              : Result<std::unique_ptr<net::TcpListener>>(err("no TCP network"));
  if (!tcp_listener) {
    withdraw();
    co_return std::move(tcp_listener).error();
  }
  // The discovery port is fixed, because joining devices must know it beforehand. A second host on
  // the same machine can therefore find it taken, which is the Busy case below.
  auto discovery = env.udp ? env.udp->bind({net::Address4::any(), env.timings.discovery_port})
                           : Result<std::unique_ptr<net::DatagramSocket>>(err("no UDP network"));
  if (!discovery) {
    (*tcp_listener)->close();
    withdraw();
    if (discovery.error().kind == ErrorKind::Busy)
      co_return err("локальное подключение уже использует другая копия Gigwarden");
    co_return err("не удалось открыть локальное подключение");
  }
  // Read now, because the listener is moved into the accept loop further down.
  const std::uint16_t port = (*tcp_listener)->local().port;

  rt::CancellationToken token;
  OrderedSink sink = start_ordered_sink(state->runtime(), std::move(listener), token);
  auto broadcast = rt::broadcast_channel<std::string>(kBroadcastCapacity).first;
  auto participants = std::make_shared<PoisonMutex<ParticipantMap>>();
  {
    // The master enters its own map before the first publication, so that list already contains
    // it.
    LanParticipant own = master_participant(name);
    participants->lock()->emplace(own.id, own);
  }
  MasterLink link{code, broadcast, std::make_shared<PoisonMutex<LanTransport>>(), participants, sink.sink};
  publish_participants(link, state->native_now());

  ActiveSession session{{}, link, token};
  session.tasks.push_back(
      state->runtime().spawn(run_discovery_responder(std::move(*discovery), code, port, token.child())));
  session.tasks.push_back(
      state->runtime().spawn(run_accept_loop(state, std::move(*tcp_listener), link, token.child())));
  session.tasks.push_back(std::move(sink.drain));

  // Another host, join or leave may have begun since the number was taken; the session is then not
  // stored and the caller gets the error.
  if (Status stored = co_await ensure_operation_current(*state, std::move(session), operation); !stored) {
    withdraw();
    co_return std::move(stored).error();
  }
  LocalSessionStatus status;
  status.operation = operation;
  status.connected = true;
  status.code = code;
  status.master = true;
  status.nativeTime = true;
  status.transport = nullptr;
  if (env.interfaces) {
    auto listed = co_await state->runtime().run_blocking(
        [interfaces = env.interfaces, port] { return list_lan_addresses(*interfaces, port); });
    // The addresses are extra information: if the task fails, the session still counts as
    // connected.
    if (listed.ok()) status.addresses = std::move(listed).value();
  }
  co_return status;
}

}  // namespace gw::local_session

/*
 * Decides whether a socket may join a start, and matches requests to the room with the replies
 * that come back. A negotiation registers a waiter under its reply type and command id, queues the
 * request, then waits for the caller's cancel, the socket's stop, the reply or the deadline. On
 * the other side, resolve_start_reply takes a message from the room, finds the waiter and passes
 * it the verdict. The two meet in the pending map, under its lock.
 */
#include "native_live_socket/negotiation.h"

#include <tuple>

#include "native_live_socket/message_fields.h"

namespace gw::native_live_socket {

namespace {

constexpr std::string_view kBusy = "Запуск WS уже согласуется";
constexpr std::string_view kCancelled = "Запуск группы отменён";
constexpr std::string_view kLate = "WS не подтвердил запуск вовремя";
constexpr std::string_view kRefused = "WS отклонил запуск";
constexpr std::size_t kMaxNegotiations = 4;

bool is_reply_type(std::string_view type) {
  return type == "start_confirmation" || type == "start_committed" || type == "start_prepared" ||
         type == "start_released";
}

// "start_prepared" and "c:1" give "start_prepared:c:1". The four reply types hold no colon, so a
// colon in the id can't make two different pairs collide.
std::string reply_key(std::string_view type, std::string_view command_id) {
  std::string key(type);
  key += ':';
  key += command_id;
  return key;
}

}  // namespace

bool any_participant_outdated(const json::Value& participants) {
  if (!participants.is_array()) return false;
  for (const auto& p : participants) {
    if (!p.is_object()) return true;
    // A missing member, 4.0 or "4" reads as an empty optional, which differs from every number, so
    // each counts as outdated.
    if (integer_of(member_of(p, "startProtocol")) != 4 || integer_of(member_of(p, "queueFailureProtocol")) != 1) {
      return true;
    }
  }
  return false;
}

Result<native_group::LiveReadiness> check_native_readiness(const SocketHandle& handle) {
  // One lock covers the record's rules and the copy at the end, so code, list and offset come from
  // the same state of the record.
  std::lock_guard lock(handle.session->mu);
  const LiveSessionRecord& r = handle.session->record;
  if (handle.stop.is_cancelled() || !r.open || !r.master || !r.native_start_capable || !r.participants.is_array()) {
    return err(std::string(kNotReady));
  }
  if (!r.queue_failure_capable) return err(std::string(kServerOutdated));
  if (any_participant_outdated(r.participants)) return err(std::string(kDevicesOutdated));
  if (!r.clock_offset) return err(std::string(kClockUnknown));
  return native_group::LiveReadiness{r.code, r.participants, *r.clock_offset};
}

rt::Task<Status> negotiate_ws_start(std::shared_ptr<const clock::Clock> clock, LiveSocketTimings timings,
                                    SocketHandle handle, json::Value request, std::string reply_type,
                                    std::string command_id, rt::CancellationToken cancel) {
  // Removes this negotiation's own entry however it ends, an abandoned task included.
  struct Entry {
    std::shared_ptr<PendingStartReplies> pending;
    std::string key;
    std::uint64_t serial = 0;
    bool registered = false;
    // The serial matters when resolve_start_reply has already erased this entry: a new negotiation
    // may take the same key before this one is destroyed. With serials 1 and 2, the old one finds
    // 2 and leaves it alone.
    ~Entry() {
      if (!registered) return;
      std::lock_guard lock(pending->mu);
      auto it = pending->waiting.find(key);
      if (it != pending->waiting.end() && it->second.serial == serial) pending->waiting.erase(it);
    }
  };

  Entry entry{.pending = handle.pending, .key = reply_key(reply_type, command_id)};
  auto [reply_tx, reply_rx] = rt::oneshot<Status>();
  {
    // Limit, duplicate check and insertion share one lock, so two callers can't both take the last
    // slot. It is released before queueing, which takes the record lock.
    std::lock_guard lock(entry.pending->mu);
    auto& waiting = entry.pending->waiting;
    if (waiting.size() >= kMaxNegotiations || waiting.contains(entry.key)) co_return err(std::string(kBusy));
    entry.serial = ++entry.pending->next_serial;
    waiting.emplace(entry.key, PendingStartReplies::Waiter{entry.serial, std::move(reply_tx)});
    entry.registered = true;
  }

  // Comes after the registration, so even an immediate reply finds its waiter. On failure Entry's
  // destructor frees the key.
  if (Status queued = enqueue_outgoing(handle, request); !queued) co_return queued;

  const rt::Duration limit = reply_type == "start_prepared" ? timings.prepared_reply_limit : timings.reply_limit;
  const clock::Instant deadline = rt::deadline_after(clock->now(), limit);
  auto [cancelled, stopped, reply, late] = co_await rt::select(cancel.cancelled(), handle.stop.cancelled(),
                                                               reply_rx.recv(), rt::sleep_until(*clock, deadline));
  std::ignore = cancelled;
  std::ignore = stopped;
  std::ignore = late;
  // A reply already there when the time ran out still counts.
  if (!reply) {
    auto now = reply_rx.try_recv();
    if (!now.empty()) reply = std::move(now);
  }

  // The order decides when several are ready together.
  if (cancel.is_cancelled()) co_return err(std::string(kCancelled));
  if (handle.stop.is_cancelled()) co_return err(std::string(kSocketClosed));
  // ok() says only that a verdict arrived; the verdict itself may be a refusal with its text.
  if (reply && reply->ok()) co_return std::move(*reply).value();
  if (reply && reply->closed()) co_return err(std::string(kSocketClosed));
  co_return err(std::string(kLate));
}

void resolve_start_reply(const SocketHandle& handle, const json::Value& message) {
  const json::Value* type = member_of(message, "type");
  const json::Value* id = member_of(message, "command_id");
  if (!type || !type->is_string() || !id || !id->is_string()) return;
  const auto& type_text = type->get_ref<const std::string&>();
  if (!is_reply_type(type_text)) return;
  const std::string key = reply_key(type_text, id->get_ref<const std::string&>());

  Status answer;
  // Only the JSON value true accepts. With "accepted": "true" and "message": "Нет" the answer is
  // the error "Нет". An empty text is kept as it is; a missing or non-text message gives kRefused.
  if (!is_true(member_of(message, "accepted"))) {
    const json::Value* text = member_of(message, "message");
    answer = err(text && text->is_string() ? text->get<std::string>() : std::string(kRefused));
  }
  std::lock_guard lock(handle.pending->mu);
  auto it = handle.pending->waiting.find(key);
  if (it == handle.pending->waiting.end()) return;
  // Moved out first, as erasing destroys the waiter. Once it is erased, a repeat of the same reply
  // finds nothing and is ignored.
  rt::OneshotSender<Status> reply = std::move(it->second.reply);
  handle.pending->waiting.erase(it);
  (void)reply.send(std::move(answer));
}

}  // namespace gw::native_live_socket

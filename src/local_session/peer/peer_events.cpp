/*
 * Translates the master's messages into this device's time and decides which of them reach the
 * handler. The filters made for successive connections share one recovery state, so a loss seen by
 * one connection still holds back starts on the next.
 */
#include "local_session/peer/peer_events.h"

#include <cmath>
#include <cstdlib>

#include "local_session/wire/clock_translation.h"
#include "native_group/plan/group_fields.h"

namespace gw::local_session {
namespace {

// The view points into `event` and must not be used once the event has been moved.
std::string_view type_of(const json::Value& event) {
  if (!event.is_object()) return {};
  auto it = event.find("type");
  return it != event.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                              : std::string_view();
}

// A poisoned lock of the peer's own state leaves it unknown whether the group may start.
template <class T>
auto lock_or_abort(PoisonMutex<T>& m) {
  auto guard = m.lock();
  if (guard.poisoned()) std::abort();
  return guard;
}

}  // namespace

json::Value rebase_master_message(json::Value message, double clock_offset) {
  if (!message.is_object()) return message;
  // The offset is the master's clock minus ours, hence the minus sign: with an offset of 4000, a
  // master time of 5020 becomes 1020 here.
  if (type_of(message) == "start_confirmed") native_group_plan::shift_confirmation_times(message, -clock_offset);
  if (auto c = message.find("confirmation"); c != message.end() && c->is_object()) {
    native_group_plan::shift_confirmation_times(*c, -clock_offset);
  }
  shift_execute_at(message["action"], -clock_offset);
  message["native_clock"] = true;
  return message;
}

EventSink filter_peer_event(std::shared_ptr<PoisonMutex<bool>> link_up, PeerRecoveryState recovery,
                            rt::CancellationToken token, EventSink handler) {
  return [link_up = std::move(link_up), recovery = std::move(recovery), token = std::move(token),
          handler = std::move(handler)](json::Value event) {
    const std::string_view type = type_of(event);
    if (type == "disconnected") {
      *lock_or_abort(*link_up) = false;
      lock_or_abort(*recovery)->waiting = true;
      if (!token.is_cancelled() && handler) handler(json::Value{{"type", "reconnecting"}});
      return;
    }
    if (type == "command") {
      bool deliver = false;
      bool pending = false;
      {
        // The verdict and `waiting` are read under one lock so that they belong together; the lock
        // is released before the handler runs.
        auto filter = lock_or_abort(*recovery);
        deliver = filter->accept(event);
        pending = filter->waiting;
      }
      if (!handler) return;
      if (deliver) {
        handler(std::move(event));
      } else if (pending) {
        json::Value notice = json::Value::object();
        notice["type"] = "recovery_snapshot";
        notice["message"] = kRecoveredMessage;
        notice["transport"] = std::move(event);
        handler(std::move(notice));
      }
      return;
    }
    if (type == "start_confirmed" && lock_or_abort(*recovery)->waiting) return;
    if (handler) handler(std::move(event));
  };
}

}  // namespace gw::local_session

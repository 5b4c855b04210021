/*
 * Turns a message into the line for one peer, moving its native times to the wall clock first when
 * the peer needs that. The message arrives by value, so these edits never reach the caller's copy.
 */
#include "local_session/wire/clock_translation.h"

namespace gw::local_session {

void shift_execute_at(json::Value& value, double difference_ms) {
  if (!value.is_object()) return;
  auto it = value.find("executeAt");
  // An integer is accepted too, but the sum is a double: 5000 moved by 1000 is written as 6000.0.
  if (it == value.end() || !it->is_number()) return;
  *it = json::number_or_null(it->get<double>() + difference_ms);
}

std::string encode_line_for_peer(json::Value message, bool native_clock, const std::function<double()>& wall_now_ms,
                                 double native_now_ms) {
  if (!native_clock && message.is_object()) {
    // With the wall at 11000 and native time at 10000 the difference is 1000, and both actions
    // below move by it.
    const double difference = wall_now_ms() - native_now_ms;
    if (auto type = message.find("type"); type != message.end() && type->is_string() && *type == "command") {
      if (auto action = message.find("action"); action != message.end()) shift_execute_at(*action, difference);
    }
    if (auto transport = message.find("transport"); transport != message.end() && transport->is_object()) {
      if (auto action = transport->find("action"); action != transport->end()) shift_execute_at(*action, difference);
    }
    if (auto server = message.find("server_ms"); server != message.end()) *server = json::number_or_null(wall_now_ms());
  }
  return json::write(message);
}

}  // namespace gw::local_session

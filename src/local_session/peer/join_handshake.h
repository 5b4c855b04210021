#pragma once
// The peer's side of joining: one hello line to a freshly connected master, its one-line answer read
// back, and the clock offset between the two (the master's clock minus this device's, in the clock the
// master speaks: native time for LAN protocol 2, the wall clock otherwise).

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "local_session/state/local_session_state.h"
#include "net/line_stream.h"

namespace gw::local_session {

// A connection the master has admitted, with its answer. Bytes after the answer line stay in the
// stream's buffer for the next read.
struct MasterConnection {
  net::LineStream conn;
  // The master's "participants" answer with "clock_offset", "clock_sent" and "clock_received" set (null
  // where a value is not finite).
  json::Value answer;
};

// Whether `answer`'s "lan_protocol" is the integer 2: the master keeps native time.
bool speaks_native_time(const json::Value& answer);
// The answer's "clock_offset" when it is a number, else 0.
double answer_clock_offset(const json::Value& answer);

// Writes the hello within 2 s, then reads the answer within 3 s. Texts: "Ведущее устройство не ответило",
// "Не удалось отправить код группы", "Группа не приняла подключение. Проверьте код группы", "Соединение с
// ведущим устройством прервано", "Ведущее устройство не подтвердило подключение", "Не удалось прочитать
// ответ группы", the master's refusal (or "Группа не приняла подключение"), "Группа не подтвердила
// подключение". On failure the connection is closed.
rt::Task<Result<MasterConnection>> join_handshake(const LocalSessionState& state, net::LineStream conn,
                                                  std::string code, std::string name);

}  // namespace gw::local_session

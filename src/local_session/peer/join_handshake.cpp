/*
 * Makes the single exchange that joins a group: a hello line goes out, one answer line comes back,
 * and the result is a MasterConnection or an error text for the user. Both clocks are read before
 * the hello, because only the answer tells which one the master uses. The offset is stored in the
 * answer itself, where answer_clock_offset() finds it later.
 */
#include "local_session/peer/join_handshake.h"

#include "local_session/wire/client_message.h"
#include "local_session/wire/line_framing.h"

namespace gw::local_session {
namespace {

// Takes the stream by reference and closes it before building the error, so each early return ends
// the connection in the same expression.
Error refused(net::LineStream& conn, std::string text) {
  conn.close();
  return err(std::move(text));
}

}  // namespace

bool speaks_native_time(const json::Value& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("lan_protocol");
  // The value must be an unsigned integer: 2.0 or the string "2" counts as a master without native
  // time.
  return it != answer.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == kLanProtocol;
}

double answer_clock_offset(const json::Value& answer) {
  if (!answer.is_object()) return 0;
  auto it = answer.find("clock_offset");
  return it != answer.end() && it->is_number() ? it->get<double>() : 0;
}

rt::Task<Result<MasterConnection>> join_handshake(const LocalSessionState& state, net::LineStream conn,
                                                  std::string code, std::string name) {
  const LanEnvironment& env = state.env();
  const double sent_native = state.native_now();
  const double sent_wall = state.wall_now();
  const std::string hello = ClientMessage{ClientMessage::Hello{std::move(code), std::move(name), kLanProtocol,
                                                               kStartProtocol, kQueueFailureProtocol}}
                                .to_line();
  if (Status written = co_await conn.write_line(hello, env.timings.write_limit); !written) {
    co_return refused(conn, written.error().kind == ErrorKind::TimedOut ? "Ведущее устройство не ответило"
                                                                        : "Не удалось отправить код группы");
  }
  // The answer is read before anything is known of the master: it is held to the smaller line limit.
  auto read = co_await rt::timeout(*env.clock, env.timings.answer_limit, read_session_line(conn, kFirstLineMaxBytes));
  if (!read) co_return refused(conn, "Ведущее устройство не подтвердило подключение");
  SessionLine line = std::move(*read);
  if (line.kind == SessionLine::Kind::End)
    co_return refused(conn, "Группа не приняла подключение. Проверьте код группы");
  if (line.kind == SessionLine::Kind::Error) co_return refused(conn, "Соединение с ведущим устройством прервано");

  auto parsed = json::parse(line.text);
  if (!parsed) co_return refused(conn, "Не удалось прочитать ответ группы");
  json::Value answer = std::move(*parsed);
  auto member = [&answer](std::string_view key) -> const json::Value* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
  };
  const json::Value* type = member("type");
  // Tested before the participants, so that the master's own reason reaches the caller unchanged;
  // run_client_session() looks into that text to decide whether to retry.
  if (type && type->is_string() && *type == "error") {
    const json::Value* message = member("message");
    co_return refused(conn,
                      message && message->is_string() ? message->get<std::string>() : "Группа не приняла подключение");
  }
  const json::Value* participants = member("participants");
  if (!type || !type->is_string() || *type != "participants" || !participants || !participants->is_array()) {
    co_return refused(conn, "Группа не подтвердила подключение");
  }

  const bool native = speaks_native_time(answer);
  const double sent = native ? sent_native : sent_wall;
  const double received = native ? state.native_now() : state.wall_now();
  const json::Value* server = member("server_ms");
  // Takes the master's reading as made halfway through the round trip. Sent at 1000, received at
  // 1040 and a reading of 5020 give 5020 - 1020 = 4000, so the master is 4000 ms ahead. Without a
  // reading the offset is 0.
  const double offset = server && server->is_number() ? server->get<double>() - (sent + received) * 0.5 : 0.0;
  answer["clock_offset"] = json::number_or_null(offset);
  // Both times are kept because PeerConnection::run() feeds them to its probe set as the first
  // sample.
  answer["clock_sent"] = json::number_or_null(sent);
  answer["clock_received"] = json::number_or_null(received);
  co_return MasterConnection{std::move(conn), std::move(answer)};
}

}  // namespace gw::local_session

/*
 * Checks the line each sort of peer gets, using a scripted wall clock and a fixed native time so
 * that the shifts are exact. The wall clock counts its own readings, which makes visible in the
 * output which reading a value came from. Lines are compared as text, so number forms such as
 * 6000.0 are checked along with the values.
 */
#include "local_session/wire/clock_translation.h"

#include <gtest/gtest.h>

#include <limits>

namespace gw::local_session {
namespace {

// The wall clock reads 1000 ms ahead of native time, then 1001 on its second reading.
std::function<double()> wall_readings() {
  // The counter is shared because a std::function may be copied; copies then go on counting
  // together instead of each starting again at 11000.
  auto n = std::make_shared<int>(0);
  return [n] { return 11000.0 + (*n)++; };
}

// Native time is 10000 and the first wall reading 11000, so executeAt moves by 1000.
std::string for_old_peer(const json::Value& message) {
  return encode_line_for_peer(message, false, wall_readings(), 10000.0);
}

TEST(ClockTranslation, NativeClockPeersGetTheMessageAsItIs) {
  const json::Value command = {{"type", "command"}, {"action", {{"executeAt", 5}}}, {"server_ms", 1}};
  EXPECT_EQ(encode_line_for_peer(command, true, wall_readings(), 10000.0), json::write(command));
}

TEST(ClockTranslation, OlderPeersGetWallClockTimes) {
  struct Case {
    json::Value message;
    std::string line;
  };
  // A "server_ms" of 11001.0 proves the second reading: the first, 11000, went into the
  // difference. Its old value plays no part, as 10000.5 and 1 both give the same result.
  const Case cases[] = {
      {{{"type", "command"}, {"action", {{"executeAt", 5000}, {"trackId", "t"}}}, {"command_id", "c"}},
       R"({"action":{"executeAt":6000.0,"trackId":"t"},"command_id":"c","type":"command"})"},
      {{{"type", "command"}, {"action", "play"}, {"command_id", "c"}},
       R"({"action":"play","command_id":"c","type":"command"})"},
      // The welcome: its transport's action moves, "server_ms" is a fresh wall reading.
      {{{"type", "participants"}, {"server_ms", 10000.5}, {"transport", {{"action", {{"executeAt", 0}}}}}},
       R"({"server_ms":11001.0,"transport":{"action":{"executeAt":1000.0}},"type":"participants"})"},
      {{{"type", "participants"}, {"server_ms", 1}, {"transport", nullptr}},
       R"({"server_ms":11001.0,"transport":null,"type":"participants"})"},
      // Other times, such as a confirmation's, pass unchanged.
      {{{"type", "start_confirmed"}, {"validUntil", 5}}, R"({"type":"start_confirmed","validUntil":5})"},
      {{{"type", "command"}, {"action", {{"executeAt", "soon"}}}},
       R"({"action":{"executeAt":"soon"},"type":"command"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(for_old_peer(c.message), c.line) << c.message;

  // Times that are not finite after the shift are written as null.
  const json::Value welcome = {{"server_ms", 1}, {"transport", {{"action", {{"executeAt", 5}}}}}};
  // The difference is infinity - 0, so 5 plus it is infinite as well, and both members take the
  // null path.
  EXPECT_EQ(encode_line_for_peer(
                welcome, false, [] { return std::numeric_limits<double>::infinity(); }, 0.0),
            R"({"server_ms":null,"transport":{"action":{"executeAt":null}}})");
}

TEST(ClockTranslation, ShiftExecuteAt) {
  json::Value v = {{"executeAt", 10000}};
  shift_execute_at(v, -250);
  EXPECT_EQ(json::write(v), R"({"executeAt":9750.0})");
  // A value that is no object, or an object without "executeAt", must come through unchanged.
  json::Value word = "play";
  shift_execute_at(word, 5);
  EXPECT_EQ(word, "play");
  json::Value missing = {{"other", 1}};
  shift_execute_at(missing, 5);
  EXPECT_EQ(json::write(missing), R"({"other":1})");
}

}  // namespace
}  // namespace gw::local_session

/*
 * Checks the open, send and close requests against a rig with test rooms and recorded hooks. A
 * message is followed from the request through the outgoing queue to the text the room receives,
 * and refusals are compared by their exact words. Since a socket's task runs on its own, the close
 * test waits for its events before it counts the task's hook calls. The last two tests use the
 * queue and a handle alone, without a task.
 */
#include "native_live_socket/commands.h"

#include <gtest/gtest.h>

#include "native_live_socket/testing/live_rig.h"

namespace gw::native_live_socket {
namespace {

using namespace std::chrono_literals;
using testing::LiveRig;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(LiveSocketCommands, OpenChecksTheIdThenTheAddressAndLeavesNothingBehind) {
  LiveRig rig;
  rig.rooms->hold_next();
  // The id limit counts bytes, and the accented letter takes two: 127 + 2 = 129 is refused, while
  // 63 + 2 = 65 passes and the address is judged next. The last row, at exactly 128, is accepted.
  const struct {
    std::string id;
    std::string url;
    std::string answer;  // "" for success
  } cases[] = {
      {"", testing::kRoomUrl, "invalid socket identity"},
      {std::string(129, 'a'), testing::kRoomUrl, "invalid socket identity"},
      {std::string(63, 'a') + "\xC3\xA9", "not a url", "invalid group socket URL"},  // 65 bytes: the id passes
      {std::string(127, 'a') + "\xC3\xA9", testing::kRoomUrl, "invalid socket identity"},
      {"s", "ws://rooms.example/live-sessions/ws?code=123456", "invalid group socket endpoint"},
      {"s", "wss://rooms.example/live-sessions/ws", "missing room code"},
      {"s", "wss://rooms.example/live-sessions/ws?code=1", "invalid room code"},
      {std::string(128, 'a'), testing::kRoomUrl, ""},
  };
  for (const auto& c : cases) {
    const Status s = rig.open(c.id, c.url);
    EXPECT_EQ(s.ok() ? "" : s.error_text(), c.answer) << c.url;
  }
  EXPECT_FALSE(rig.sockets->socket_handle("s").ok());
  EXPECT_TRUE(rig.sockets->socket_handle(std::string(128, 'a')).ok());
}

TEST(LiveSocketCommands, SendQueuesTheCompactSortedFormOfOneJsonValue) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto room = rig.accept();
  // The quotes count towards the limit, so this is exactly kMaxMessageBytes long; one trailing
  // blank makes it too large, although the JSON value is unchanged.
  const std::string at_limit = "\"" + std::string(kMaxMessageBytes - 2, 'x') + "\"";
  const struct {
    std::string data;
    std::string answer;  // what the room receives, or the refusal
  } cases[] = {
      {at_limit, at_limit},
      {at_limit + " ", "group message too large"},
      {" \t\r\n{ \"b\" : 1, \"a\": [1, 2.50, 1e2, \"\\u00e9\"], \"b\": {\"z\": null}}\n",
       "{\"a\":[1,2.5,100.0,\"\xC3\xA9\"],\"b\":{\"z\":null}}"},
      {"{} x", "invalid group message"},
      {"", "invalid group message"},
      {"{\"a\":1,}", "invalid group message"},
      {nested(127), nested(127)},
      {nested(128), "invalid group message"},
      {"\"text\"", "\"text\""},
  };
  for (const auto& c : cases) {
    const Status s = send_message(*rig.sockets, "s1", c.data);
    if (s.ok()) {
      // A refused message must leave nothing in the queue, or the next accepted case would read
      // the wrong text here.
      EXPECT_EQ(rig.next_text(*room), c.answer) << c.data.substr(0, 40);
    } else {
      EXPECT_EQ(s.error_text(), c.answer) << c.data.substr(0, 40);
    }
  }
  EXPECT_EQ(send_message(*rig.sockets, "other", "not json").error_text(), "group socket closed");
}

TEST(LiveSocketCommands, TheQueueHoldsSixtyFourTextsBeforeTheFirstConnection) {
  LiveRig rig;
  rig.rooms->hold_next();
  ASSERT_TRUE(rig.open().ok());
  // Texts 0 to 63 fill the 64 places while the held room takes none, so the next one, 64, is
  // refused.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(send_message(*rig.sockets, "s1", std::to_string(i)).ok()) << i;
  EXPECT_EQ(send_message(*rig.sockets, "s1", "64").error_text(), "Подключение WS закрыто или переполнено");
}

TEST(LiveSocketCommands, ASecondOpenOfOneIdLeavesTheFirstSocketRunning) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto room = rig.accept();
  ASSERT_TRUE(send_message(*rig.sockets, "s1", R"({"type":"hello"})").ok());
  EXPECT_EQ(rig.open("s1", "wss://elsewhere.example/live-sessions/ws?code=654321").error_text(),
            "socket identity already exists");
  EXPECT_EQ(rig.next_text(*room), R"({"type":"hello"})");
  // The refusal comes at registration, before a second task is started, so only the first address
  // was tried.
  EXPECT_EQ(rig.rooms->attempts().size(), 1u);
}

TEST(LiveSocketCommands, CloseCancelsStartsRemovesTheSocketAndTellsTheGroupEvenForUnknownIds) {
  LiveRig rig;
  ASSERT_TRUE(rig.open().ok());
  auto room = rig.accept();
  ASSERT_TRUE(rig.words_are("s1", {"open"}));
  rig.hooks->clear();
  close_socket(*rig.sockets, "s1");
  // The close itself tells the group before it returns; the ending task may already be repeating it.
  EXPECT_GE(rig.hooks->named("cancel_socket_starts").size(), 1u);
  EXPECT_GE(rig.hooks->named("apply_group_state").size(), 1u);
  EXPECT_EQ(rig.hooks->names().front(), "cancel_socket_starts");
  EXPECT_EQ(send_message(*rig.sockets, "s1", "{}").error_text(), "group socket closed");
  // The task ends on the stop signal and repeats the group's notices once.
  ASSERT_TRUE(rig.words_are("s1", {"open", "close"}));
  EXPECT_TRUE(testing::eventually([&] { return rig.hooks->items().size() == 4; }));
  EXPECT_EQ(rig.hooks->named("cancel_socket_starts").size(), 2u);
  close_socket(*rig.sockets, "s1");
  close_socket(*rig.sockets, "never");
  // Two calls came from the first close and its ending task, and one from each of the two closes
  // just above: 2 + 1 + 1 = 4.
  EXPECT_EQ(rig.hooks->named("apply_group_state").size(), 4u);
  EXPECT_EQ(rig.hooks->named("cancel_socket_starts").back().socket, "never");
}

TEST(LiveSocketCommands, EnqueueRefusesWhileTheSocketIsNotOpenOrStopped) {
  auto [sender, receiver] = outgoing_queue(2);
  SocketHandle handle{.outgoing = sender};
  EXPECT_TRUE(enqueue_outgoing(handle, 1).ok());
  handle.session->record.open = false;
  EXPECT_EQ(enqueue_outgoing(handle, 2).error_text(), "Подключение WS закрыто");
  handle.session->record.open = true;
  // The refused attempt above took no place, so this one still fits as the second of two.
  EXPECT_TRUE(enqueue_outgoing(handle, 2).ok());
  EXPECT_EQ(enqueue_outgoing(handle, 3).error_text(), "Подключение WS закрыто или переполнено");
  EXPECT_EQ(receiver.discard(), 2u);
  handle.stop.cancel();
  // The queue is empty again and the record is open, so the stop signal alone causes this refusal.
  EXPECT_EQ(enqueue_outgoing(handle, 4).error_text(), "Подключение WS закрыто");
}

TEST(LiveSocketCommands, AnEndedTaskClosesTheQueueForEveryHolder) {
  std::optional<SocketHandle> handle;
  {
    auto [sender, receiver] = outgoing_queue();
    handle.emplace(SocketHandle{.outgoing = sender});
  }
  // The receiver died with the block while the handle kept a copy of the sender; sending now fails
  // with the same words as a full queue.
  EXPECT_EQ(enqueue_outgoing(*handle, 1).error_text(), "Подключение WS закрыто или переполнено");
}

}  // namespace
}  // namespace gw::native_live_socket

/*
 * Drives the LAN session commands by name and JSON arguments through a real dispatcher, with a
 * fake network in place of sockets. The fixture's state plays the master in one test, has no
 * session in another and joins a second master in the third. Since the state keeps counting
 * operations, the expected numbers depend on the order of calls within a test.
 */
#include <gtest/gtest.h>

#include "app/commands/invoke_for_test.h"
#include "app/commands/local_session_commands.h"
#include "local_session/commands/start_commands.h"
#include "local_session/master/master_session.h"
#include "local_session/state/local_session_state.h"
#include "net/testing/fake_network.h"

namespace gw::app::commands {
namespace {

using namespace std::chrono_literals;

// The LAN session's commands through the dispatcher, hosting on an in-memory network.
class LocalSessionCommands : public ::testing::Test {
 protected:
  // The members below are initialized before this body runs, so host and states are ready to use
  // here.
  LocalSessionCommands() {
    local_session::LanEnvironment env;
    // One fake host serves both TCP and UDP, so discovery and connections meet on the same
    // network.
    env.tcp = host;
    env.udp = host;
    // Has to match the address the host was added with, as the hosted status lists it for peers to
    // connect to.
    env.interfaces = std::make_shared<net::FakeInterfaces>(
        std::vector<net::InterfaceAddress>{{"eth0", net::Address4(10, 0, 0, 1), std::nullopt}});
    lan = std::make_shared<local_session::LocalSessionState>(std::move(env));
    // The rows find the session state by its type, so it must be registered before the first
    // invoke.
    states->manage(lan);
  }
  // Runs while lan and the fake network still exist, since members are destroyed only after this
  // body.
  ~LocalSessionCommands() override { (void)rt::Runtime::global().block_on(local_session::begin_operation(*lan)); }

  shell::Answer invoke(std::string name, json::Value args) {
    return invoke_and_wait(dispatcher, std::move(name), std::move(args));
  }

  std::shared_ptr<net::testing::FakeNetwork> network = std::make_shared<net::testing::FakeNetwork>();
  // Uses network in its initializer, so it must stay declared after it.
  std::shared_ptr<net::testing::FakeHost> host =
      network->add_host(net::Address4(10, 0, 0, 1), net::Address4(10, 0, 0, 255));
  std::shared_ptr<local_session::LocalSessionState> lan;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  // Copies the states pointer, so the registry filled by the constructor is the one the commands
  // see.
  Dispatcher dispatcher{AppHandle{states, nullptr}, std::make_shared<CommandServices>()};
};

TEST_F(LocalSessionCommands, HostThenSendAndAgreeAStart) {
  auto hosted = invoke("local_session_host", {{"code", "4711"}, {"name", "Stage left"}});
  ASSERT_TRUE(hosted.ok) << hosted.text;
  auto status = json::parse(hosted.text).value();
  // Only the start is compared, because the port after the address is not fixed.
  EXPECT_EQ(
      hosted.text.find(
          R"({"operation":1,"connected":true,"code":"4711","master":true,"problem":null,"addresses":["10.0.0.1:)"),
      0u)
      << hosted.text;

  EXPECT_EQ(invoke("local_session_send", {{"action", "play"}, {"commandId", "ui:1"}}), (shell::Answer{true, "null"}));
  // Refused while the arguments are decoded: pause is no TransportAction, so the handler is not
  // reached.
  auto pause = invoke("local_session_send", {{"action", "pause"}, {"commandId", "ui:2"}});
  EXPECT_FALSE(pause.ok);
  EXPECT_NE(pause.text.find("data did not match any variant of untagged enum TransportAction"), std::string::npos)
      << pause.text;
  EXPECT_FALSE(invoke("local_session_send", {{"action", "play"}}).ok);
  // An id of 65 characters is too long. The action is valid, so the refusal concerns the id alone.
  EXPECT_EQ(invoke("local_session_send", {{"action", "stop"}, {"commandId", std::string(65, 'c')}}),
            (shell::Answer{false, "invalid command id"}));
  EXPECT_EQ(invoke("local_session_ready", {{"ready", true}}), (shell::Answer{true, "null"}));  // the master: nothing

  // A start needs a queue to play: a plain play is refused once it passed the transport check.
  EXPECT_EQ(invoke("local_session_prepare_start", {{"operation", 1}, {"action", "play"}, {"commandId", "s:1"}}),
            (shell::Answer{false, "некорректный запрос согласования запуска"}));
  // The same call with another operation gets another refusal: the session is at 1, so a mismatch
  // is noticed before the lack of a queue.
  EXPECT_EQ(invoke("local_session_prepare_start", {{"operation", 2}, {"action", "play"}, {"commandId", "s:1"}}),
            (shell::Answer{false, "Подключение группы изменилось"}));
  EXPECT_EQ(invoke("local_session_commit_start", {{"operation", 1}, {"commandId", "s:1"}, {"executeAt", 0}}),
            (shell::Answer{false, "срок согласованного запуска устарел"}));
  // Cancelling succeeds although neither prepare above was accepted.
  EXPECT_EQ(invoke("local_session_cancel_start", {{"operation", 1}, {"commandId", "s:1"}}),
            (shell::Answer{true, "null"}));
}

// Sending needs the master role, while reporting readiness without a session is simply accepted.
// The action is written as an object with a null value here, and decodes just as the plain string
// does.
TEST_F(LocalSessionCommands, WithoutASessionOnlyTheMastersCommandsRefuse) {
  EXPECT_EQ(invoke("local_session_send", {{"action", {{"stop", nullptr}}}, {"commandId", "ui:1"}}),
            (shell::Answer{false, "это устройство не является локальным мастером"}));
  EXPECT_EQ(invoke("local_session_ready", {{"ready", false}, {"readyFor", nullptr}}), (shell::Answer{true, "null"}));
  // readyFor may be null, but once given it must be whole: entryId is missing here.
  auto partial = invoke("local_session_ready", {{"ready", true}, {"readyFor", {{"planId", "p"}}}});
  EXPECT_FALSE(partial.ok);
}

TEST_F(LocalSessionCommands, JoinReadyAndLeaveAsAPeer) {
  // A master of its own on the same network.
  local_session::LanEnvironment env;
  // Shares the broadcast address with the fixture's host, which lets discovery reach it.
  auto other = network->add_host(net::Address4(10, 0, 0, 2), net::Address4(10, 0, 0, 255));
  env.tcp = other;
  env.udp = other;
  auto master = std::make_shared<local_session::LocalSessionState>(std::move(env));
  auto hosted = rt::Runtime::global().block_on(local_session::host_session(master, "4711", "Host")).value();
  ASSERT_TRUE(hosted.ok()) << hosted.error_text();

  // The name is required; only the address may be left out.
  EXPECT_FALSE(invoke("local_session_join", {{"code", "4711"}}).ok);
  EXPECT_EQ(invoke("local_session_join", {{"code", "4711"}, {"name", "Bass"}, {"address", "10.0.0.2"}}),
            (shell::Answer{false, "Введите адрес в формате 192.168.1.10:12345"}));
  // Found by discovery: the master answers on the broadcast.
  auto joined = invoke("local_session_join", {{"code", "4711"}, {"name", " Bass "}, {"address", nullptr}});
  ASSERT_TRUE(joined.ok) << joined.text;
  // The number is 2 by now, after the join refused for its address. A peer lists no addresses, and
  // the clock offset is measured, so the comparison stops before its value.
  EXPECT_EQ(
      joined.text.find(
          R"({"operation":2,"connected":true,"code":"4711","master":false,"problem":null,"addresses":[],"clockOffset":)"),
      0u)
      << joined.text;
  EXPECT_NE(joined.text.find(R"("nativeTime":true,"transport":null})"), std::string::npos) << joined.text;
  EXPECT_EQ(invoke("local_session_ready", {{"ready", true}, {"readyFor", {{"planId", "p"}, {"entryId", "e"}}}}),
            (shell::Answer{true, "null"}));
  // Being connected is not enough to send: a peer gets the same refusal as a device without a
  // session.
  EXPECT_EQ(invoke("local_session_send", {{"action", "play"}, {"commandId", "ui:1"}}),
            (shell::Answer{false, "это устройство не является локальным мастером"}));

  EXPECT_EQ(invoke("local_session_leave", json::Value::object()), (shell::Answer{true, "null"}));
  // Checked on the state itself, since the null answer would look the same had nothing been left.
  EXPECT_FALSE(lan->slot.lock()->has_value());
  // Leaving moves the number from 2 to 3, so a start request still carrying 2 no longer matches.
  EXPECT_EQ(lan->operation.load(), 3u);
  // Leaving again with no session left is no error.
  EXPECT_EQ(invoke("local_session_leave", json::Value::object()), (shell::Answer{true, "null"}));
  (void)rt::Runtime::global().block_on(local_session::begin_operation(*master));
}

}  // namespace
}  // namespace gw::app::commands

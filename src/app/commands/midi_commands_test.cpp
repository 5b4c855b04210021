/*
 * Runs the MIDI commands by name through a real dispatcher and MidiCore, with a fake port layer
 * below that records opens, closes and sent bytes. One test covers listing and syncing, the other
 * sending. Both build on state left by earlier calls, so the order of the invokes matters.
 */
#include "app/commands/midi_commands.h"
#include "app/commands/invoke_for_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "midi/fake_port_layer.h"

namespace gw::app::commands {
namespace {

using Bytes = midi::FakePortLayer::Bytes;

// The MIDI commands as the page invokes them, on a fake port layer.
class MidiCommands : public testing::Test {
 protected:
  // The core shares the fake with the test, which can therefore set up ports and read the log
  // while commands run.
  MidiCommands() { states_->manage(std::make_shared<midi::MidiCore>(fake_)); }

  shell::Answer invoke(std::string name, json::Value args) {
    return invoke_and_wait(dispatcher_, std::move(name), std::move(args));
  }

  std::shared_ptr<midi::FakePortLayer> fake_ = std::make_shared<midi::FakePortLayer>();
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  // Declared ahead of services_, which keeps a raw pointer to it: members are destroyed in
  // reverse, so the runtime outlives the services member.
  rt::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<CommandServices> services_ = [this] {
    auto s = std::make_shared<CommandServices>();
    s->runtime = &runtime_;
    return s;
  }();
  Dispatcher dispatcher_{AppHandle{states_, nullptr}, services_};
};

// The fake numbers ports from 1 across outputs and inputs together, which makes Busy, added
// fourth, port 4.
TEST_F(MidiCommands, ListAndSyncAnswerInTheirOrder) {
  fake_->add_output("Synth");
  fake_->add_output("Synth");
  fake_->add_input("Keys");
  fake_->add_output("Busy");
  fake_->fail_open(4, "could not create Windows MM MIDI output port");
  EXPECT_EQ(invoke("midi_list_ports", json::Value::object()), (shell::Answer{true, R"(["Synth","Synth","Busy"])"}));
  EXPECT_EQ(invoke("midi_list_input_ports", json::Value::object()), (shell::Answer{true, R"(["Keys"])"}));

  // Three names give two statuses: the repeated Synth is merged into its first place. A port that
  // fails to open is reported in its own entry and does not fail the command.
  EXPECT_EQ(invoke("midi_sync_ports", {{"portNames", {"Synth", "Busy", "Synth"}}, {"reopen", nullptr}}).text,
            R"([{"portName":"Synth","connected":true,"error":null},)"
            R"({"portName":"Busy","connected":false,"error":"could not create Windows MM MIDI output port"}])");
  EXPECT_EQ(invoke("midi_sync_input_ports", {{"portNames", {"Pads"}}}).text,
            R"([{"portName":"Pads","connected":false,"error":"MIDI input port is unavailable"}])");

  // A reopen that is not a boolean is refused before anything is closed or opened.
  const auto before = fake_->log();
  EXPECT_FALSE(invoke("midi_sync_ports", {{"portNames", json::Value::array()}, {"reopen", 1}}).ok);
  EXPECT_EQ(fake_->log(), before);
  EXPECT_EQ(invoke("midi_sync_ports", {{"portNames", {"Synth"}}, {"reopen", true}}).text,
            R"([{"portName":"Synth","connected":true,"error":null}])");
  // This is the log of the whole test. The first entry comes from the first sync and the other
  // three from the reopen. Neither the second Synth nor the failed Busy appears.
  EXPECT_EQ(fake_->log(), (std::vector<std::string>{"open out 1", "reset out 1", "close out 1", "open out 1"}));
}

TEST_F(MidiCommands, SendsBuildTheirBytesAndStopAtTheFirstFailure) {
  const int synth = fake_->add_output("Synth");
  // Sends reach only ports that a sync has opened.
  ASSERT_TRUE(invoke("midi_sync_ports", {{"portNames", {"Synth"}}}).ok);
  const shell::Answer null{true, "null"};
  const shell::Answer not_open{false, "MIDI port not connected: Nowhere"};
  // One command, the answer it must give and the messages it alone must add to Synth.
  struct Case {
    std::string command;
    json::Value args;
    shell::Answer answer;
    std::vector<Bytes> sent;
  };
  // Channels keep their low four bits and data bytes their low seven: channel 17 gives 0xC1 since
  // 17 & 15 = 1, program 200 gives 200 & 127 = 72, and 255 gives 127. Malformed ccs refuse a block
  // before its program change is sent, whereas a bad SysEx among messages is noticed only after
  // the program change ahead of it went out.
  const Case cases[] = {
      {"midi_program_change", {{"portName", "Synth"}, {"channel", 17}, {"program", 200}}, null, {{0xC1, 72}}},
      {"midi_program_change", {{"portName", "Synth"}, {"channel", 16}, {"program", 128}}, null, {{0xC0, 0}}},
      {"midi_control_change",
       {{"portName", "Synth"}, {"channel", 17}, {"cc", 200}, {"value", 255}},
       null,
       {{0xB1, 72, 127}}},
      {"midi_send_block",
       {{"portName", "Synth"}, {"channel", 2}, {"program", 5}, {"ccs", {{7, 100}, {10, 200}}}},
       null,
       {{0xC2, 5}, {0xB2, 7, 100}, {0xB2, 10, 72}}},
      {"midi_send_block", {{"portName", "Synth"}, {"channel", 2}, {"ccs", {{7, 1}}}}, null, {{0xB2, 7, 1}}},
      // Nothing to send: the port is not even looked up.
      {"midi_send_block",
       {{"portName", "Nowhere"}, {"channel", 0}, {"program", nullptr}, {"ccs", json::Value::array()}},
       null,
       {}},
      {"midi_send_block", {{"portName", "Nowhere"}, {"channel", 0}, {"program", 1}, {"ccs", {{1, 2}}}}, not_open, {}},
      {"midi_send_block",
       {{"portName", "Synth"}, {"channel", 0}, {"program", 1}, {"ccs", {{1, 2}, {1, 2, 3}}}},
       {false, "invalid args `ccs` for command `midi_send_block`: invalid length 3, expected a tuple of size 2"},
       {}},
      {"midi_send_sysex", {{"portName", "Synth"}, {"data", {0xF0, 0x80, 0xF7}}}, null, {{0xF0, 0x80, 0xF7}}},
      {"midi_send_sysex", {{"portName", "Synth"}, {"data", {0xF0}}}, {false, "invalid SysEx packet"}, {}},
      {"midi_send_sysex", {{"portName", "Nowhere"}, {"data", {0xF0, 0xF7}}}, not_open, {}},
      {"midi_send_messages", {{"portName", "Nowhere"}, {"messages", json::Value::array()}}, null, {}},
      {"midi_send_messages",
       {{"portName", "Synth"}, {"messages", {{"pc", 1, 1}, {"sysex", {0xF0}}, {"pc", 1, 2}}}},
       {false, "invalid SysEx packet"},
       {{0xC1, 1}}},
  };
  // The fake's record keeps growing, so this marks where the current case begins. The first case
  // sends one message, so the second is compared from index 1.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const std::string label = c.command + " " + c.args.dump();
    EXPECT_EQ(invoke(c.command, c.args), c.answer) << label;
    const auto sent = fake_->sent(synth);
    // Must stop the test here, as the iterator below would otherwise be moved past the end.
    ASSERT_GE(sent.size(), seen) << label;
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + static_cast<std::ptrdiff_t>(seen), sent.end()), c.sent) << label;
    seen = sent.size();
  }

  // A device error on the second control change: the program change and the first went out, the port is closed.
  fake_->fail_send(synth, "sending non-sysex message failed", 2);
  // Of the four messages the fake lets two through and fails the third, {2, 2}.
  EXPECT_EQ(invoke("midi_send_block",
                   {{"portName", "Synth"}, {"channel", 0}, {"program", 3}, {"ccs", {{1, 1}, {2, 2}, {3, 3}}}}),
            (shell::Answer{false, "sending non-sysex message failed"}));
  EXPECT_EQ(fake_->sent(synth).size(), seen + 2);
  // The failed port counts as not connected, just like one that was never opened.
  EXPECT_EQ(invoke("midi_program_change", {{"portName", "Synth"}, {"channel", 0}, {"program", 1}}),
            (shell::Answer{false, "MIDI port not connected: Synth"}));
}

}  // namespace
}  // namespace gw::app::commands

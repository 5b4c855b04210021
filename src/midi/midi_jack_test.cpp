// The MIDI core on real ports: a JACK dummy server the test starts and stops, and a peer client with a
// MIDI input that records what arrives and a MIDI output that plays what the test hands it.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <utility>

#include "jack_harness.h"
#include "jack_midi_peer.h"
#include "midi/midi_core.h"
#include "midi/rtmidi_layer.h"

namespace gw::midi {
namespace {

using namespace std::chrono_literals;
using jack_harness::JackServer;
using jack_midi_peer::JackMidiPeer;
using Message = jack_midi_peer::Message;

class Pages final : public EventEmitter {
 public:
  // The fixture outlives every emitter it gives out.
  std::shared_ptr<const EventEmitter> emitter() { return {std::shared_ptr<const EventEmitter>{}, this}; }
  void emit(std::string_view event, std::string payload) const override {
    std::lock_guard lock(mu_);
    events_.push_back(json::Value::parse(payload));
    EXPECT_EQ(event, "midi-input-message");
    EXPECT_EQ(payload.find(R"({"portName":)"), 0u) << payload;  // keys in their order
  }
  std::vector<json::Value> wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (events_.size() >= count) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<json::Value> events_;
};

bool ours(const std::string& name) { return name.starts_with("tennowick"); }

Message note(std::uint32_t i) {
  return {0x90, static_cast<std::uint8_t>(i & 0x7F), static_cast<std::uint8_t>((i >> 7) & 0x7F)};
}

class MidiOnJack : public testing::Test {
 protected:
  void SetUp() override {
    // Long cycles: a busy machine then rarely makes the server skip a client, which would lose its MIDI.
    auto server = JackServer::start({.period = 2048});
    ASSERT_TRUE(server.ok()) << server.error_text();
    server_ = std::move(server).value();
    auto peer = JackMidiPeer::open({});
    ASSERT_TRUE(peer.ok()) << peer.error_text();
    peer_ = std::move(peer).value();
    core_ = std::make_unique<MidiCore>(make_rtmidi_layer());
  }
  void TearDown() override {
    core_.reset();
    peer_.reset();
  }

  std::unique_ptr<JackServer> server_;
  std::unique_ptr<JackMidiPeer> peer_;
  std::unique_ptr<MidiCore> core_;
};

TEST_F(MidiOnJack, MessagesArriveByteExactAndInOrder) {
  const std::string port = peer_->input_port();
  const auto outputs = core_->list_output_ports();
  EXPECT_NE(std::find(outputs.begin(), outputs.end(), port), outputs.end());
  ASSERT_EQ(core_->sync_output_ports({port}, false), (std::vector<MidiPortStatus>{{port, true, std::nullopt}}));
  for (const auto& name : core_->list_input_ports()) EXPECT_FALSE(ours(name)) << name;  // not our own ports

  Message sysex(1024);
  for (std::size_t i = 0; i < sysex.size(); ++i) sysex[i] = static_cast<std::uint8_t>(i % 128);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  std::vector<Message> expected = {{0xC1, 72}, {0xB0, 7, 127}, {0xB3, 1, 2}, {0xC3, 9}, sysex, {0xB3, 3, 4}};

  ASSERT_TRUE(core_->send_bytes(port, program_change_bytes(17, 200)).ok());
  ASSERT_TRUE(send_control_change(*core_, port, 16, 7, 255).ok());
  auto batch = json::parse_as<std::vector<MidiOutputMessage>>(
      json::Value::array({json::Value::array({"cc", 3, 1, 2}), json::Value::array({"pc", 3, 9}),
                          json::Value::array({"sysex", sysex}), json::Value::array({"cc", 3, 3, 4})})
          .dump());
  ASSERT_TRUE(batch.ok()) << batch.error_text();
  ASSERT_TRUE(send_messages(*core_, port, std::move(batch).value()).ok());
  // More than one server cycle can carry: none may be lost on the way.
  for (std::uint32_t i = 0; i < 6000; ++i) {
    expected.push_back(note(i));
    ASSERT_TRUE(core_->send_bytes(port, note(i)).ok());
  }
  ASSERT_TRUE(peer_->wait_received(expected.size(), 20s)) << peer_->received_count() << " of " << expected.size();
  EXPECT_EQ(peer_->received(), expected);

  // Closing resets the port first: sustain and every note off on each channel.
  EXPECT_EQ(core_->sync_output_ports({}, false), std::vector<MidiPortStatus>{});
  std::vector<Message> reset;
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    reset.push_back({static_cast<std::uint8_t>(0xB0 | ch), 64, 0});
    reset.push_back({static_cast<std::uint8_t>(0xB0 | ch), 123, 0});
  }
  ASSERT_TRUE(peer_->wait_received(expected.size() + reset.size(), 5s));
  const auto received = peer_->received();
  EXPECT_EQ(std::vector<Message>(received.begin() + static_cast<std::ptrdiff_t>(expected.size()), received.end()),
            reset);
  EXPECT_EQ(core_->send_bytes(port, Message{0xC0, 1}).error_text(), "MIDI port not connected: " + port);
}

TEST_F(MidiOnJack, InputMessagesBecomeEventsUnderTheRequestedName) {
  Pages pages;
  const std::string port = peer_->output_port();
  const auto inputs = core_->list_input_ports();
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), port), inputs.end());
  ASSERT_EQ(core_->sync_input_ports(pages.emitter(), {port}),
            (std::vector<MidiPortStatus>{{port, true, std::nullopt}}));
  for (const auto& name : core_->list_output_ports()) EXPECT_FALSE(ours(name)) << name;

  std::this_thread::sleep_for(20ms);  // the first event's time stamp then shows time since opening
  peer_->play({{0x90, 64, 0},
               {0xF8},
               {0xFE},
               {0xF0, 0x7E, 0x01, 0xF7},
               {0x40},
               {0xF1, 0x10},
               {0x90, 0x80, 0x90},
               {0xF4},
               {0xF5},
               {0xC5, 7}},
              0ms);
  auto events = pages.wait_for(2, 5s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["portName"], port);
  EXPECT_EQ(events[0]["data"], json::Value::array({144, 64, 0}));
  EXPECT_EQ(events[1]["data"], json::Value::array({197, 7}));
  const auto first = events[0]["timestamp"].get<std::uint64_t>();
  EXPECT_GE(first, 20000u);
  EXPECT_EQ(first % 1000, 0u);

  // Ten thousand in one second: every one, in order.
  constexpr std::uint32_t kBurst = 10000;
  std::vector<Message> burst;
  for (std::uint32_t i = 0; i < kBurst; ++i) burst.push_back(note(i));
  peer_->play(burst, 1s);
  ASSERT_TRUE(peer_->wait_played(10s));
  events = pages.wait_for(2 + kBurst, 20s);
  ASSERT_EQ(events.size(), 2 + kBurst);
  std::uint64_t last = first;
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    const auto& e = events[2 + i];
    ASSERT_EQ(e["data"], json::Value(note(i))) << i;
    const auto t = e["timestamp"].get<std::uint64_t>();
    ASSERT_GE(t, last) << i;
    last = t;
  }
  EXPECT_GE(last - first, 250000u);  // stamps follow the clock: the burst was spread over a second

  EXPECT_EQ(core_->sync_input_ports(pages.emitter(), {}), std::vector<MidiPortStatus>{});
  peer_->play({{0xC5, 8}}, 0ms);
  ASSERT_TRUE(peer_->wait_played(5s));
  EXPECT_EQ(pages.wait_for(3 + kBurst, 100ms).size(), 2 + kBurst);
}

// What a port cannot carry fails and leaves it open; a port whose server is gone fails and closes.
TEST_F(MidiOnJack, WhatCannotGoOutFailsAndAGoneServerClosesThePort) {
  const std::string port = peer_->input_port();
  ASSERT_EQ(core_->sync_output_ports({port}, false), (std::vector<MidiPortStatus>{{port, true, std::nullopt}}));

  // The largest packet one JACK send carries arrives whole; a larger one would vanish, so it fails.
  Message largest(16379, 0x55);
  largest.front() = 0xF0;
  largest.back() = 0xF7;
  ASSERT_TRUE(core_->send_bytes(port, largest).ok());
  ASSERT_TRUE(peer_->wait_received(1, 5s));
  EXPECT_EQ(peer_->received().front(), largest);
  Message larger(16380, 0x55);
  larger.front() = 0xF0;
  larger.back() = 0xF7;
  EXPECT_EQ(core_->send_bytes(port, larger).error_text(), "sending sysex message failed");
  ASSERT_TRUE(core_->send_bytes(port, Message{0xC0, 1}).ok());
  ASSERT_TRUE(peer_->wait_received(2, 5s));
  EXPECT_EQ(peer_->received().back(), (Message{0xC0, 1}));

  // Once the server is gone a send fails instead of waiting for it forever.
  peer_.reset();
  ASSERT_TRUE(server_->stop(SIGKILL).ok());
  std::this_thread::sleep_for(500ms);  // the server's clients learn of its end

  EXPECT_EQ(core_->send_bytes(port, Message{0xC0, 2}).error_text(), "sending non-sysex message failed");
  EXPECT_EQ(core_->send_bytes(port, Message{0xF0, 1, 0xF7}).error_text(), "MIDI port not connected: " + port);
  EXPECT_EQ(core_->sync_output_ports({port}, false),
            (std::vector<MidiPortStatus>{{port, false, "port not found: " + port}}));
  EXPECT_TRUE(core_->list_input_ports().empty());
}

// A server that goes away (ended or killed) takes its clients with it: the program forgets its ports there
// without touching them, and a later sync opens them on the server that comes next.
TEST_F(MidiOnJack, PortsOutliveTheirServerAndOpenAgainOnTheNextOne) {
  Pages pages;
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    const std::string input = peer_->output_port();
    const std::string output = peer_->input_port();
    ASSERT_EQ(core_->sync_input_ports(pages.emitter(), {input}),
              (std::vector<MidiPortStatus>{{input, true, std::nullopt}}));
    ASSERT_EQ(core_->sync_output_ports({output}, false), (std::vector<MidiPortStatus>{{output, true, std::nullopt}}));
    peer_.reset();
    ASSERT_TRUE(server_->stop(signal).ok());
    // A listing after the end opens a client, which makes the JACK library free the dead ones.
    EXPECT_TRUE(core_->list_output_ports().empty());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(core_->sync_input_ports(pages.emitter(), {input}),
                (std::vector<MidiPortStatus>{{input, false, "MIDI input port is unavailable"}}));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(core_->send_bytes(output, Message{0xC0, 1}).error_text(), "sending non-sysex message failed");
    EXPECT_EQ(core_->sync_output_ports({}, false), std::vector<MidiPortStatus>{});

    auto server = JackServer::start({.period = 2048});
    ASSERT_TRUE(server.ok()) << server.error_text();
    server_ = std::move(server).value();
    auto peer = JackMidiPeer::open({});
    ASSERT_TRUE(peer.ok()) << peer.error_text();
    peer_ = std::move(peer).value();
    const std::string again = peer_->output_port();
    ASSERT_EQ(core_->sync_input_ports(pages.emitter(), {again}),
              (std::vector<MidiPortStatus>{{again, true, std::nullopt}}));
    const std::size_t before = pages.wait_for(0, 0ms).size();
    peer_->play({{0x90, 60, 100}}, 0ms);
    const auto events = pages.wait_for(before + 1, 5s);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back()["data"], json::Value::array({0x90, 60, 100}));
    ASSERT_EQ(core_->sync_output_ports({peer_->input_port()}, false).front().connected, true);
    ASSERT_TRUE(core_->send_bytes(peer_->input_port(), Message{0xC0, 2}).ok());
    ASSERT_TRUE(peer_->wait_received(1, 5s));
  }
}

// Closing the ports before the program ends takes every client of ours off the server, the watch included:
// a client still in the server's cycle when the process goes holds the server for its client time-out.
TEST_F(MidiOnJack, ClosedPortsLeaveNoClientOfOursOnTheServer) {
  Pages pages;
  const std::string input = peer_->output_port();
  const std::string output = peer_->input_port();
  ASSERT_EQ(core_->sync_input_ports(pages.emitter(), {input}),
            (std::vector<MidiPortStatus>{{input, true, std::nullopt}}));
  ASSERT_EQ(core_->sync_output_ports({output}, false), (std::vector<MidiPortStatus>{{output, true, std::nullopt}}));

  const RtMidiLayerOptions names;
  const std::vector<std::string> clients{names.output_client, names.input_client, names.watch_client};
  EXPECT_EQ(jack_harness::clients_on_server(clients).value(), clients);
  core_->close_ports();
  EXPECT_EQ(jack_harness::clients_on_server(clients).value(), std::vector<std::string>{});
}

// Keeps a server suspended while it lives, as a hung server would be.
class Suspended {
 public:
  explicit Suspended(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Suspended() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(std::exchange(pid_, 0), SIGCONT);
  }

 private:
  pid_t pid_;
};

// A hung server costs a send at most the stall limit once, later sends nothing, a listing nothing (it reads
// what the server last showed) and a bounded sync its time limit; once the server runs again, so does
// everything.
TEST_F(MidiOnJack, AHungServerHoldsNoCallerForLong) {
  MidiCore core(make_rtmidi_layer(), {.answer_limit = 1s});
  rt::Runtime runtime({.worker_threads = 2});
  const std::string port = peer_->input_port();
  const std::string refusal(kPortsNotAnsweringText);
  ASSERT_EQ(core.sync_output_ports({port}, false), (std::vector<MidiPortStatus>{{port, true, std::nullopt}}));
  {
    Suspended hung(server_->pid());
    // More than RtMidi's queue holds: with no server cycle to empty it, the send gives up.
    std::vector<MidiOutputMessage> notes(3000, MidiOutputMessage{MidiOutputMessage::Cc{0, 7, 1}});
    EXPECT_EQ(send_messages(core, port, notes).error_text(), "sending non-sysex message failed");
    EXPECT_EQ(core.send_bytes(port, Message{0xC0, 1}).error_text(), "sending non-sysex message failed");
    const auto listed = runtime.block_on(core.list_output_ports_bounded()).value();
    ASSERT_TRUE(listed.ok()) << listed.error_text();
    EXPECT_NE(std::find(listed->begin(), listed->end(), port), listed->end());
    EXPECT_EQ(runtime.block_on(core.sync_output_ports_bounded({port}, true)).value().error_text(), refusal);
    hung.resume();
  }
  Result<std::vector<MidiPortStatus>> synced = err("");
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    synced = runtime.block_on(core.sync_output_ports_bounded({port}, false)).value();
    if (synced.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(synced.ok()) << synced.error_text();
  ASSERT_EQ(*synced, (std::vector<MidiPortStatus>{{port, true, std::nullopt}}));
  const std::size_t before = peer_->received_count();
  ASSERT_TRUE(core.send_bytes(port, Message{0xC0, 3}).ok());
  ASSERT_TRUE(peer_->wait_received(before + 1, 5s));
  EXPECT_EQ(peer_->received().back(), (Message{0xC0, 3}));
}

// A server stopped for a moment in the middle of a long send: the send gives up, but the port lives on. Once
// the server runs again the next send goes out without a sync, after what the port took before the stop.
TEST_F(MidiOnJack, AServerThatStalledKeepsItsPorts) {
  const std::string port = peer_->input_port();
  ASSERT_EQ(core_->sync_output_ports({port}, false), (std::vector<MidiPortStatus>{{port, true, std::nullopt}}));
  ASSERT_TRUE(core_->send_bytes(port, Message{0xC0, 1}).ok());
  ASSERT_TRUE(peer_->wait_received(1, 5s));
  {
    Suspended hung(server_->pid());
    std::vector<MidiOutputMessage> notes(3000, MidiOutputMessage{MidiOutputMessage::Cc{0, 7, 1}});
    EXPECT_EQ(send_messages(*core_, port, notes).error_text(), "sending non-sysex message failed");
  }
  // Until the watch has seen a cycle of the resumed server, a send is refused as one to a stalled server.
  Status sent = err("");
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    sent = core_->send_bytes(port, Message{0xC0, 2});
    if (sent.ok()) break;
    ASSERT_EQ(sent.error_text(), "sending non-sysex message failed");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sent.ok()) << sent.error_text();
  std::vector<Message> received;
  for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    received = peer_->received();
    if (received.back() == Message{0xC0, 2}) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(received.back(), (Message{0xC0, 2}));
  EXPECT_EQ(received.front(), (Message{0xC0, 1}));
  for (std::size_t i = 1; i + 1 < received.size(); ++i) ASSERT_EQ(received[i], (Message{0xB0, 7, 1})) << i;
}

// What a port accepted reaches the device before the port closes: the messages before a refused one, and
// the reset a reopen or a close sends.
TEST_F(MidiOnJack, WhatAPortAcceptedArrivesBeforeItCloses) {
  const std::string port = peer_->input_port();
  std::vector<Message> reset;
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    reset.push_back({static_cast<std::uint8_t>(0xB0 | ch), 64, 0});
    reset.push_back({static_cast<std::uint8_t>(0xB0 | ch), 123, 0});
  }
  std::vector<Message> expected;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(core_->sync_output_ports({port}, false), (std::vector<MidiPortStatus>{{port, true, std::nullopt}}));
    auto batch = json::parse_as<std::vector<MidiOutputMessage>>(R"([["pc",0,5],["sysex",[240]],["pc",0,6]])");
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(send_messages(*core_, port, std::move(batch).value()).error_text(), "invalid SysEx packet");
    ASSERT_EQ(core_->sync_output_ports({port}, true), (std::vector<MidiPortStatus>{{port, true, std::nullopt}}));
    ASSERT_EQ(core_->sync_output_ports({}, false), std::vector<MidiPortStatus>{});
    expected.push_back({0xC0, 5});
    expected.insert(expected.end(), reset.begin(), reset.end());
    expected.insert(expected.end(), reset.begin(), reset.end());
  }
  // Nothing the ports accepted went missing with them.
  (void)peer_->wait_received(expected.size(), 5s);
  EXPECT_EQ(peer_->received(), expected);
}

}  // namespace
}  // namespace gw::midi

#include "midi/midi_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "midi/fake_port_layer.h"

namespace gw::midi {
namespace {

using Bytes = FakePortLayer::Bytes;

std::vector<MidiOutputMessage> messages(const char* json_text) {
  auto r = json::parse_as<std::vector<MidiOutputMessage>>(json_text);
  EXPECT_TRUE(r.ok()) << json_text;
  return r.value_or(std::vector<MidiOutputMessage>{});
}

MidiPortStatus open_status(std::string name) { return {std::move(name), true, std::nullopt}; }
MidiPortStatus closed_status(std::string name, std::string error) { return {std::move(name), false, std::move(error)}; }

// Events as the pages would get them: name and payload text.
class Pages final : public EventEmitter {
 public:
  // The fixture outlives every emitter it gives out.
  std::shared_ptr<const EventEmitter> emitter() { return {std::shared_ptr<const EventEmitter>{}, this}; }
  void emit(std::string_view event, std::string payload) const override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(event) + " " + payload);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> events_;
};

class MidiCoreTest : public testing::Test {
 protected:
  std::shared_ptr<FakePortLayer> fake_ = std::make_shared<FakePortLayer>();
  MidiCore core_{fake_};
};

TEST_F(MidiCoreTest, MessagesAreMaskedAndSysExFramedAsSent) {
  const int synth = fake_->add_output("Synth");
  ASSERT_EQ(core_.sync_output_ports({"Synth"}, false), std::vector{open_status("Synth")});
  struct Case {
    const char* messages;
    Bytes sent;
    const char* error;
  };
  const Case cases[] = {
      {R"([["cc",17,200,255]])", {0xB1, 72, 127}, nullptr},
      {R"([["pc",17,200]])", {0xC1, 72}, nullptr},
      {R"([["pc",16,128]])", {0xC0, 0}, nullptr},
      {R"([["sysex",[240,247]]])", {0xF0, 0xF7}, nullptr},
      {R"([["sysex",[240,128,255,0,247]]])", {0xF0, 0x80, 0xFF, 0x00, 0xF7}, nullptr},
      {R"([["sysex",[]]])", {}, "invalid SysEx packet"},
      {R"([["sysex",[240]]])", {}, "invalid SysEx packet"},
      {R"([["sysex",[240,1,2]]])", {}, "invalid SysEx packet"},
      {R"([["sysex",[1,247]]])", {}, "invalid SysEx packet"},
  };
  for (const auto& c : cases) {
    const auto before = fake_->sent(synth).size();
    auto status = send_messages(core_, "Synth", messages(c.messages));
    const auto sent = fake_->sent(synth);
    if (c.error) {
      EXPECT_EQ(status.error_text(), c.error) << c.messages;
      EXPECT_EQ(sent.size(), before) << c.messages;
    } else {
      EXPECT_TRUE(status.ok()) << c.messages;
      ASSERT_EQ(sent.size(), before + 1) << c.messages;
      EXPECT_EQ(sent.back(), c.sent) << c.messages;
    }
  }
  EXPECT_EQ(fake_->open_connections(synth), 1);  // a refused packet never touches the port
  ASSERT_TRUE(send_control_change(core_, "Synth", 16, 200, 255).ok());
  EXPECT_EQ(fake_->sent(synth).back(), (Bytes{0xB0, 72, 127}));
}

TEST_F(MidiCoreTest, AListStopsAtItsFirstFailure) {
  const int synth = fake_->add_output("Synth");
  core_.sync_output_ports({"Synth"}, false);

  // An empty list never looks at the port.
  EXPECT_TRUE(send_messages(core_, "Nowhere", {}).ok());
  EXPECT_EQ(send_messages(core_, "Nowhere", messages(R"([["pc",0,1]])")).error_text(),
            "MIDI port not connected: Nowhere");

  // A bad packet in the middle: what came before went out, the rest did not, the port stays open.
  EXPECT_EQ(send_messages(core_, "Synth", messages(R"([["cc",0,7,100],["sysex",[240]],["pc",0,5]])")).error_text(),
            "invalid SysEx packet");
  EXPECT_EQ(fake_->sent(synth), (std::vector<Bytes>{{0xB0, 7, 100}}));
  EXPECT_TRUE(send_messages(core_, "Synth", messages(R"([["pc",0,6]])")).ok());
}

TEST_F(MidiCoreTest, AFailedSendClosesThatOutputUntilTheNextSync) {
  const int synth = fake_->add_output("Synth");
  const int piano = fake_->add_output("Piano");
  core_.sync_output_ports({"Synth", "Piano"}, false);
  fake_->fail_send(synth, "sending non-sysex message failed", 1);

  EXPECT_EQ(send_messages(core_, "Synth", messages(R"([["pc",0,1],["pc",0,2],["pc",0,3]])")).error_text(),
            "sending non-sysex message failed");
  EXPECT_EQ(fake_->sent(synth), (std::vector<Bytes>{{0xC0, 1}}));
  EXPECT_EQ(fake_->open_connections(synth), 0);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(core_.send_bytes("Synth", Bytes{0xC0, 4}).error_text(), "MIDI port not connected: Synth");
  EXPECT_TRUE(core_.send_bytes("Piano", Bytes{0xC0, 4}).ok());  // the others stay open

  fake_->fail_send(synth, "sending sysex message failed", 100);
  EXPECT_EQ(core_.sync_output_ports({"Synth", "Piano"}, false),
            (std::vector{open_status("Synth"), open_status("Piano")}));
  EXPECT_TRUE(core_.send_bytes("Synth", Bytes{0xC0, 4}).ok());
  EXPECT_EQ(fake_->log(),
            (std::vector<std::string>{"open out 1", "open out 2", "send out 1 C0 01", "reset out 1", "close out 1",
                                      "send out 2 C0 04", "open out 1", "send out 1 C0 04"}));
  (void)piano;
}

// A port that lives may refuse a message (its server stalled for a moment): that message fails alone, the
// port stays open without a reset, and the next message goes out.
TEST_F(MidiCoreTest, ARefusedSendLeavesItsPortOpen) {
  const int synth = fake_->add_output("Synth");
  core_.sync_output_ports({"Synth"}, false);
  fake_->refuse_sends(synth, "sending non-sysex message failed", 2);

  EXPECT_EQ(send_messages(core_, "Synth", messages(R"([["pc",0,1],["pc",0,2]])")).error_text(),
            "sending non-sysex message failed");
  EXPECT_EQ(core_.send_bytes("Synth", Bytes{0xC0, 3}).error_text(), "sending non-sysex message failed");
  EXPECT_TRUE(core_.send_bytes("Synth", Bytes{0xC0, 4}).ok());
  EXPECT_EQ(fake_->log(), (std::vector<std::string>{"open out 1", "send out 1 C0 04"}));
}

TEST_F(MidiCoreTest, OutputSyncOpensExactlyTheRequestedNames) {
  const int synth = fake_->add_output("Synth");
  const int twin_a = fake_->add_output("Twin");
  const int twin_b = fake_->add_output("Twin");
  const int busy = fake_->add_output("Busy");
  const int flaky = fake_->add_output("Flaky");
  fake_->fail_open(busy, "could not create Windows MM MIDI output port (MMSYSERR_ALLOCATED)");
  fake_->vanish_on_open(flaky);

  EXPECT_EQ(core_.sync_output_ports({"Synth", "synth", " Synth", "Twin", "Synth", "Busy", "Flaky"}, false),
            (std::vector{open_status("Synth"), closed_status("synth", "port not found: synth"),
                         closed_status(" Synth", "port not found:  Synth"), open_status("Twin"),
                         closed_status("Busy", "could not create Windows MM MIDI output port (MMSYSERR_ALLOCATED)"),
                         closed_status("Flaky", "invalid port")}));
  EXPECT_EQ(fake_->open_connections(twin_a), 1);  // the first of two devices with one name
  EXPECT_EQ(fake_->open_connections(twin_b), 0);
  EXPECT_EQ(core_.send_bytes("Busy", Bytes{0xC0, 0}).error_text(), "MIDI port not connected: Busy");
  EXPECT_EQ(core_.list_output_ports(), (std::vector<std::string>{"Synth", "Twin", "Twin", "Busy", "Flaky"}));

  // Without reopen an open output is kept untouched, even once its device has gone or been renamed.
  fake_->unplug(synth);
  fake_->rename(twin_a, "Twin 2");
  const auto before = fake_->log();
  EXPECT_EQ(core_.sync_output_ports({"Twin", "Synth"}, false),
            (std::vector{open_status("Twin"), open_status("Synth")}));
  EXPECT_EQ(fake_->log(), before);

  // Reopen closes every output first (the device sees a reset) and opens by the names listed now.
  EXPECT_EQ(core_.sync_output_ports({"Twin", "Synth"}, true),
            (std::vector{open_status("Twin"), closed_status("Synth", "port not found: Synth")}));
  EXPECT_EQ(fake_->open_connections(twin_a), 0);
  EXPECT_EQ(fake_->open_connections(twin_b), 1);
  EXPECT_EQ(fake_->open_connections(synth), 0);

  // A sync that leaves a name out closes it; an empty one closes all.
  fake_->rename(twin_a, "Twin A");
  core_.sync_output_ports({"Twin", "Twin A"}, false);
  EXPECT_EQ(core_.sync_output_ports({"Twin A"}, false), std::vector{open_status("Twin A")});
  EXPECT_EQ(fake_->open_connections(twin_b), 0);
  EXPECT_EQ(fake_->open_connections(twin_a), 1);
  EXPECT_EQ(core_.sync_output_ports({}, false), std::vector<MidiPortStatus>{});
  EXPECT_EQ(fake_->open_connections(twin_a), 0);
  EXPECT_EQ(fake_->log().back(), "close out 2");
}

TEST_F(MidiCoreTest, InputSyncFollowsTheListedDevices) {
  Pages pages;
  const auto events = pages.emitter();
  const int keys = fake_->add_input("Keys");
  const int pads = fake_->add_input("Pads");
  const int busy = fake_->add_input("Busy");
  const int fleeting = fake_->add_input("Fleeting");
  fake_->add_input("Keys");
  fake_->fail_open(busy, "could not create Windows MM MIDI input port (MMSYSERR_ALLOCATED)");
  fake_->unplug_after_next_listing(fleeting);

  EXPECT_EQ(
      core_.sync_input_ports(events, {"Keys", "Pads", "Keys", "keys", "Busy", "Fleeting"}),
      (std::vector{open_status("Keys"), open_status("Pads"), closed_status("keys", "MIDI input port is unavailable"),
                   closed_status("Busy", "could not create Windows MM MIDI input port (MMSYSERR_ALLOCATED)"),
                   closed_status("Fleeting", "input port not found: Fleeting")}));
  EXPECT_EQ(fake_->open_connections(keys), 1);
  EXPECT_EQ(core_.list_input_ports(), (std::vector<std::string>{"Keys", "Pads", "Busy", "Keys"}));

  // A device no longer listed is closed and answered as unavailable; the others stay open as they were.
  fake_->unplug(pads);
  const auto opened = fake_->log().size();
  EXPECT_EQ(core_.sync_input_ports(events, {"Keys", "Pads"}),
            (std::vector{open_status("Keys"), closed_status("Pads", "MIDI input port is unavailable")}));
  EXPECT_EQ(fake_->log().size(), opened + 1);
  EXPECT_EQ(fake_->log().back(), "close in 2");

  EXPECT_EQ(core_.sync_input_ports(events, {}), std::vector<MidiPortStatus>{});
  EXPECT_EQ(fake_->open_connections(keys), 0);
  fake_->inject(keys, 1000, {0x90, 64, 100});
  EXPECT_TRUE(pages.events().empty());
}

TEST_F(MidiCoreTest, EachInputMessageReachesThePagesUnderItsRequestedName) {
  Pages pages;
  const int keys = fake_->add_input("Keys \"1\"");
  const int pads = fake_->add_input("Pads");
  core_.sync_input_ports(pages.emitter(), {"Keys \"1\"", "Pads"});

  fake_->inject(keys, 5000, {0x90, 64, 0});  // note-on with velocity 0 stays as it is
  fake_->inject(keys, 6000, {0xF8});         // timing clock
  fake_->inject(keys, 6000, {0xFE});         // active sensing
  fake_->inject(keys, 6000, {0xF1, 0x10});   // time code quarter frame
  fake_->inject(keys, 7000, {0xF0, 0x7E, 0xF7});
  fake_->inject(keys, 7000, {0x40, 0x7F});  // running status: no status byte of its own
  // Bytes that break the grammar: a data byte of 0x80 or more, the undefined F4 and F5, a message cut short.
  for (const Bytes& bad : {Bytes{0x90, 0x80, 0x90}, Bytes{0xB0, 7, 0xFF}, Bytes{0xC0, 0xC0}, Bytes{0xF4},
                           Bytes{0xF5, 1}, Bytes{0x90, 64}, Bytes{0xF2, 1}})
    fake_->inject(keys, 8000, bad);
  fake_->inject(pads, 9000, {0xC3, 5});
  fake_->inject(pads, 9000, {0xFA});         // start
  fake_->inject(pads, 12000, {0xF2, 1, 2});  // song position
  EXPECT_EQ(pages.events(), (std::vector<std::string>{
                                R"(midi-input-message {"portName":"Keys \"1\"","timestamp":5000,"data":[144,64,0]})",
                                R"(midi-input-message {"portName":"Pads","timestamp":9000,"data":[195,5]})",
                                R"(midi-input-message {"portName":"Pads","timestamp":9000,"data":[250]})",
                                R"(midi-input-message {"portName":"Pads","timestamp":12000,"data":[242,1,2]})"}));
}

// A hung port layer holds each caller of the bounded forms for at most the limit, never a send to a port
// that is open, and never more than one stuck listing of a kind.
TEST_F(MidiCoreTest, AHungLayerCostsEachCallerAtMostTheLimit) {
  using namespace std::chrono_literals;
  const int synth = fake_->add_output("Synth");
  fake_->add_output("Other");
  MidiCore core(fake_, {.answer_limit = 300ms});
  rt::Runtime runtime({.worker_threads = 2});
  ASSERT_EQ(core.sync_output_ports({"Synth"}, false), std::vector{open_status("Synth")});
  const std::string refusal(kPortsNotAnsweringText);

  fake_->hang_listings();
  const int before = fake_->listings_begun();
  // Callers that come while a listing is under way share it.
  auto first = runtime.spawn(core.list_output_ports_bounded());
  auto second = runtime.spawn(core.list_output_ports_bounded());
  EXPECT_EQ(first.wait().value().error_text(), refusal);
  EXPECT_EQ(second.wait().value().error_text(), refusal);
  EXPECT_EQ(fake_->listings_begun(), before + 1);
  // Once it has been out past the limit, a new caller is refused without another listing.
  EXPECT_EQ(runtime.block_on(core.list_output_ports_bounded()).value().error_text(), refusal);
  EXPECT_EQ(fake_->listings_begun(), before + 1);

  // A sync stuck in the layer: its caller is answered in time, and the open output still takes messages.
  auto sync = runtime.spawn(core.sync_output_ports_bounded({"Synth", "Other"}, false));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fake_->listings_begun() < before + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fake_->listings_begun(), before + 2);
  auto send = std::async(std::launch::async, [&] { return core.send_bytes("Synth", Bytes{0xC0, 1}); });
  ASSERT_EQ(send.wait_for(10s), std::future_status::ready) << "a send waited for the hung sync";
  EXPECT_TRUE(send.get().ok());
  EXPECT_EQ(sync.wait().value().error_text(), refusal);
  EXPECT_EQ(runtime.block_on(core.sync_output_ports_bounded({"Synth"}, true)).value().error_text(), refusal);

  // Once the layer answers again, so does everything else.
  fake_->resume_listings();
  Result<std::vector<MidiPortStatus>> synced = err("");
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    synced = runtime.block_on(core.sync_output_ports_bounded({"Synth", "Other"}, false)).value();
    if (synced.ok()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(synced.ok()) << synced.error_text();
  EXPECT_EQ(*synced, (std::vector{open_status("Synth"), open_status("Other")}));
  // The listing that hung is refused at once until its thread has come back from the layer.
  Result<std::vector<std::string>> listed = err("");
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    listed = runtime.block_on(core.list_output_ports_bounded()).value();
    if (listed.ok()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listed.ok()) << listed.error_text();
  EXPECT_EQ(*listed, (std::vector<std::string>{"Synth", "Other"}));
  EXPECT_EQ(fake_->sent(synth), (std::vector<Bytes>{{0xC0, 1}}));
}

// Queued sends run one after another in the order they were queued, whatever thread queued them, and a
// send held by its port holds none of the callers that queue behind it.
TEST_F(MidiCoreTest, QueuedSendsKeepTheirOrderAndHoldNoCaller) {
  using namespace std::chrono_literals;
  const int synth = fake_->add_output("Synth");
  ASSERT_EQ(core_.sync_output_ports({"Synth"}, false), std::vector{open_status("Synth")});

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> answers;
    void add(std::string text) {
      std::lock_guard lock(mu);
      answers.push_back(std::move(text));
      cv.notify_all();
    }
    bool wait_for(std::size_t count) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 20s, [&] { return answers.size() >= count; });
    }
  };
  auto done = std::make_shared<Done>();
  auto queue_send = [&](std::uint8_t program) {
    core_.queue([this, done, program] {
      auto sent = send_messages(core_, "Synth", {MidiOutputMessage{MidiOutputMessage::Pc{0, program}}});
      done->add(sent.ok() ? "sent " + std::to_string(program) : sent.error_text());
    });
  };

  fake_->hang_sends();
  queue_send(1);
  // Callers on several threads queue while the first send hangs in the port; none of them waits for it.
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::thread> callers;
  std::vector<std::vector<std::uint8_t>> queued(kThreads);
  std::mutex order_mu;
  std::vector<std::uint8_t> order{1};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto program = static_cast<std::uint8_t>(10 + t * kEach + i);
        std::lock_guard lock(order_mu);  // the order of queueing is the order to be kept
        queue_send(program);
        order.push_back(program);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // The one message sent so far is the first, still waiting in the port.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (fake_->sends_begun() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fake_->sends_begun(), 1);
  {
    std::lock_guard lock(done->mu);
    EXPECT_TRUE(done->answers.empty());
  }

  fake_->resume_sends();
  ASSERT_TRUE(done->wait_for(order.size()));
  std::vector<Bytes> expected;
  for (auto program : order) expected.push_back({0xC0, program});
  EXPECT_EQ(fake_->sent(synth), expected);
  std::lock_guard lock(done->mu);
  EXPECT_EQ(done->answers.front(), "sent 1");
  EXPECT_EQ(done->answers.back(), "sent " + std::to_string(order.back()));
}

// Jobs still queued when the core ends run, and one may hold the last owner of the core.
// Before the program ends every port is reset and closed, and stays closed: a sync still under way, or
// one that comes later, leaves nothing open.
TEST_F(MidiCoreTest, ClosedPortsStayClosed) {
  Pages pages;
  const int synth = fake_->add_output("Synth");
  const int other = fake_->add_output("Other");
  const int keys = fake_->add_input("Keys");
  ASSERT_EQ(core_.sync_output_ports({"Synth"}, false), std::vector{open_status("Synth")});
  ASSERT_EQ(core_.sync_input_ports(pages.emitter(), {"Keys"}), std::vector{open_status("Keys")});

  fake_->hang_listings();
  const int begun = fake_->listings_begun();
  auto pending = std::async(std::launch::async, [&] { return core_.sync_output_ports({"Synth", "Other"}, false); });
  while (fake_->listings_begun() == begun) std::this_thread::yield();
  core_.close_ports();
  const auto log = fake_->log();
  for (const auto& line :
       {"reset out " + std::to_string(synth), "close out " + std::to_string(synth), "close in " + std::to_string(keys)})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  fake_->resume_listings();

  const std::string ending = "MIDI ports are closed: the program is ending";
  EXPECT_EQ(pending.get(), (std::vector{open_status("Synth"), closed_status("Other", ending)}));
  EXPECT_EQ(core_.sync_output_ports({"Synth"}, false), std::vector{closed_status("Synth", ending)});
  EXPECT_EQ(core_.sync_input_ports(pages.emitter(), {"Keys"}), std::vector{closed_status("Keys", ending)});
  for (int device : {synth, other, keys}) EXPECT_EQ(fake_->open_connections(device), 0) << device;
  EXPECT_EQ(core_.send_bytes("Synth", Bytes{0xC0, 1}).error_text(), "MIDI port not connected: Synth");
}

TEST(MidiCoreQueue, QueuedJobsOutliveTheCore) {
  using namespace std::chrono_literals;
  auto fake = std::make_shared<FakePortLayer>();
  const int synth = fake->add_output("Synth");
  auto core = std::make_shared<MidiCore>(fake);
  ASSERT_EQ(core->sync_output_ports({"Synth"}, false), std::vector{open_status("Synth")});
  fake->hang_sends();
  auto answers = std::make_shared<std::promise<std::vector<bool>>>();
  auto got = answers->get_future();
  core->queue([core] { (void)core->send_bytes("Synth", Bytes{0xC0, 1}); });
  core->queue([weak = std::weak_ptr<MidiCore>(core), core, answers]() mutable {
    const bool sent = core->send_bytes("Synth", Bytes{0xC0, 2}).ok();
    core.reset();  // the core ends here, on its own sender thread
    answers->set_value({sent, weak.expired()});
  });
  core.reset();
  fake->resume_sends();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<bool>{true, true}));
  EXPECT_EQ(fake->sent(synth), (std::vector<Bytes>{{0xC0, 1}, {0xC0, 2}}));
}

TEST(MidiPortStatus, RepliesKeepTheirKeyOrder) {
  EXPECT_EQ(
      json::write(port_statuses_json({{"A", true, std::nullopt}, {"b", false, "port not found: b"}})),
      R"([{"portName":"A","connected":true,"error":null},{"portName":"b","connected":false,"error":"port not found: b"}])");
}

}  // namespace
}  // namespace gw::midi

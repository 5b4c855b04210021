#pragma once
// A scriptable port layer for tests: named devices (names may repeat), devices that are renamed, unplugged
// or vanish between listing and opening, opens and sends that fail with a chosen text, and bytes injected
// into open inputs. It records what reached each device.
//
//   auto fake = std::make_shared<FakePortLayer>();
//   int synth = fake->add_output("Synth");
//   fake->fail_send(synth, "sending non-sysex message failed", /*after=*/1);
//   MidiCore core(fake);
//   ... fake->sent(synth) == {{0xC0, 5}}, fake->log() == {"open out 1", "send out 1 C0 05", ...}

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/port_layer.h"

namespace gw::midi {

class FakePortLayer final : public PortLayer, public std::enable_shared_from_this<FakePortLayer> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Devices are listed in the order they were added; each has an id of its own.
  int add_output(std::string name);
  int add_input(std::string name);
  void rename(int device, std::string name);
  // Gone from later listings; connections to it stay as they are (a send still succeeds).
  void unplug(int device);
  // Shown by the next listing only, as a device unplugged right after it was listed.
  void unplug_after_next_listing(int device);
  // Still listed, but gone by the time it is opened: the open fails with "invalid port".
  void vanish_on_open(int device);
  void fail_open(int device, std::string text);
  // Sends after the first `after` succeed fail with `text`, and the connection is lost with the first.
  void fail_send(int device, std::string text, int after = 0);
  // The next `count` sends fail with `text` while the connection lives on, as a stalled server's do.
  void refuse_sends(int device, std::string text, int count = 1);

  // Listings from now on wait until resume_listings(), as calls into a hung MIDI server do.
  void hang_listings();
  void resume_listings();
  // Listings asked for so far (those still waiting included).
  int listings_begun() const;
  // Sends from now on wait until resume_sends(), as a send into a server that stopped running does.
  void hang_sends();
  void resume_sends();
  // Sends asked for so far (those still waiting included).
  int sends_begun() const;

  // Hands the bytes to every open input of the device, as its port would, on the caller's thread.
  void inject(int device, std::uint64_t timestamp_us, const Bytes& bytes);

  // What reached the device, in order (a reset on close is logged, not listed here).
  std::vector<Bytes> sent(int device) const;
  // "open out N", "open in N", "send out N <hex>", "reset out N", "close out N", "close in N".
  std::vector<std::string> log() const;
  int open_connections(int device) const;

  std::unique_ptr<OutputListing> list_outputs() override;
  std::unique_ptr<InputListing> list_inputs() override;

 private:
  struct Device {
    int id = 0;
    bool output = true;
    std::string name;
    bool listed = true;
    bool unplug_after_listing = false;
    bool vanish_on_open = false;
    std::optional<std::string> open_error;
    std::optional<std::string> send_error;
    int sends_before_failure = 0;
    std::string refusal;
    int refusals = 0;
    int open_connections = 0;
    std::vector<Bytes> sent;
    std::map<int, InputHandler> handlers;  // by connection
  };
  class Output;
  class Input;
  template <class Connection, class... OpenArgs>
  class Listing;

  int add(bool output, std::string name);
  Device& device(int id);
  const Device& device(int id) const;
  std::vector<int> listed(bool output);

  mutable std::mutex mu_;
  std::condition_variable resumed_;
  bool hanging_ = false;
  int listings_begun_ = 0;
  bool sends_hanging_ = false;
  int sends_begun_ = 0;
  std::vector<Device> devices_;
  std::vector<std::string> log_;
  int next_connection_ = 0;
};

}  // namespace gw::midi

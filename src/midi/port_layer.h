#pragma once
// The MIDI port layer: lists the system's output and input ports by name, opens a listed one, sends to an
// output and delivers what arrives on an input. A Windows build puts winmm behind it; here RtMidi (JACK and
// the ALSA sequencer) and a scriptable fake for tests.
//
//   auto ports = layer.list_outputs();            // one listing; its names in the system's order
//   auto conn = ports->open(i);                   // opens the i-th port of that very listing
//   conn.value()->send(bytes);                    // one complete message
//   conn = {};                                    // resets the port (all notes off), then closes it
//
// Every call may block (drivers and servers can hang) and belongs on an ordinary thread; a send or a close
// of a connection whose server has stopped answering does not wait for it. Failures are the texts the
// front end sees, unchanged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/realtime.h"
#include "base/result.h"

namespace gw::midi {

// One message from an input: microseconds since the connection was opened (whole milliseconds), and 1 to 3
// bytes with the status byte first. Called on an ordinary thread of the layer, one message at a time.
using InputHandler = std::function<void(std::uint64_t timestamp_us, std::span<const std::uint8_t> bytes)>;

class OutputConnection {
 public:
  virtual ~OutputConnection() = default;  // resets the port (all notes off), then closes it
  // Returns once the port accepted the message: a SysEx packet (first byte 0xF0) as one long message, any
  // other as one short message of at most 3 bytes.
  virtual Status send(std::span<const std::uint8_t> message) = 0;
  // True once the port can take nothing more (its MIDI server went away, its driver failed it). A send that
  // failed while the port lives (a server that stalled for a moment, a message it cannot carry) leaves it
  // usable for the next one.
  virtual bool lost() const = 0;
};

class InputConnection {
 public:
  virtual ~InputConnection() = default;  // stops the port; its handler is not called once this returns
  // True once the port can deliver nothing more (its MIDI server went away).
  virtual bool lost() const { return false; }
};

// The ports listed at one moment. A listing opens at most one of its ports.
template <class Connection, class... OpenArgs>
class PortListing {
 public:
  virtual ~PortListing() = default;
  virtual const std::vector<std::string>& names() const = 0;
  virtual Result<std::unique_ptr<Connection>> open(std::size_t index, OpenArgs... args) = 0;
};

using OutputListing = PortListing<OutputConnection>;
// SysEx, MIDI time code quarter frames, timing clock, active sensing and bytes without a status byte never
// reach the handler.
using InputListing = PortListing<InputConnection, InputHandler>;

class PortLayer {
 public:
  virtual ~PortLayer() = default;
  virtual std::unique_ptr<OutputListing> list_outputs() = 0;
  virtual std::unique_ptr<InputListing> list_inputs() = 0;
  // Lets go of what the layer keeps open between calls (a client on the MIDI server), once every connection
  // is closed; a later call opens it again.
  virtual void close() {}
};

// What the bytes of one input event form: a complete message (the status byte first and the length its kind
// has: 3, 2 or 1 bytes; extra bytes after it are cut), or nothing. Nothing comes of SysEx, timing and
// active-sensing bytes and of data bytes without a status byte, which inputs ignore by design; `malformed`
// marks bytes that break the message grammar (a data byte of 0x80 or more, the undefined 0xF4 and 0xF5, a
// message cut short), which are dropped too.
struct InputMessage {
  std::span<const std::uint8_t> bytes;
  bool malformed = false;
};
InputMessage read_input_message(std::span<const std::uint8_t> bytes) GW_REALTIME;

}  // namespace gw::midi

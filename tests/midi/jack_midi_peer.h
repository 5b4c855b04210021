#pragma once
// A MIDI device on a JACK server for tests: a client with a MIDI input port that records every event it
// receives, byte for byte and in order, and a MIDI output port that plays messages handed to it, either all
// in the next cycle or spread evenly over a stretch of time.
//
//   auto peer = JackMidiPeer::open({});          // JACK_DEFAULT_SERVER, client "gw-midi-peer"
//   ... open peer->input_port() as an output of the program, then peer->wait_received(3, 5s)
//   peer->play({{0x90, 60, 100}}, 0ms);          // into whatever listens to peer->output_port()

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace gw::jack_midi_peer {

using Message = std::vector<std::uint8_t>;

struct PeerOptions {
  std::string client_name = "gw-midi-peer";
  std::size_t capacity_bytes = 4u << 20;  // recording stops when full
  std::size_t capacity_events = 200000;
};

class JackMidiPeer {
 public:
  static Result<std::unique_ptr<JackMidiPeer>> open(PeerOptions options);
  ~JackMidiPeer();

  std::string input_port() const;   // "client:in": what the program sends arrives here
  std::string output_port() const;  // "client:out": what this peer plays comes from here

  // Plays the messages in order: message i goes out `spread` * i / count after the first. Waits until the
  // previous play has gone out.
  void play(std::vector<Message> messages, std::chrono::nanoseconds spread);
  bool wait_played(std::chrono::milliseconds timeout);

  std::vector<Message> received() const;
  std::size_t received_count() const;
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;

  int process(std::uint32_t frames);

 private:
  JackMidiPeer() = default;

  jack_client_t* client_ = nullptr;
  std::string client_name_;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  std::uint32_t rate_ = 48000;

  // Recording, written only by the process thread into storage allocated up front.
  std::vector<std::uint8_t> bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> events_;  // offset, size
  std::atomic<std::size_t> event_count_{0};
  std::size_t bytes_used_ = 0;

  // Playing: the test thread fills the schedule and then publishes it; the process thread walks it.
  struct Scheduled {
    std::uint64_t due_frame = 0;  // frames after the first cycle that plays
    Message bytes;
  };
  std::mutex play_mu_;
  std::vector<Scheduled> schedule_;
  std::atomic<bool> playing_{false};
  std::size_t next_ = 0;
  bool started_ = false;
  std::uint64_t frames_played_ = 0;
};

}  // namespace gw::jack_midi_peer

/*
 * Runs a JACK client whose process callback records incoming MIDI events and sends scheduled ones,
 * while another thread asks for playback and reads the results. The two sides share plain buffers
 * and hand them over through two atomics: event_count_ publishes recorded events, and playing_
 * passes the schedule to the callback and back. Waiting is done by polling those atomics, so the
 * callback takes no lock and signals nobody.
 */
#include "jack_midi_peer.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace gw::jack_midi_peer {

namespace {

int process_callback(jack_nframes_t frames, void* self) { return static_cast<JackMidiPeer*>(self)->process(frames); }

template <class Predicate>
bool poll_until(std::chrono::milliseconds timeout, Predicate done) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the clock, so a zero timeout still checks once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<JackMidiPeer>> JackMidiPeer::open(PeerOptions options) {
  std::unique_ptr<JackMidiPeer> peer(new JackMidiPeer());
  // Both buffers get their full size before activation; process() takes these sizes as its limits
  // and never grows them.
  peer->bytes_.resize(options.capacity_bytes);
  peer->events_.resize(options.capacity_events);
  jack_status_t status{};
  peer->client_ = jack_client_open(options.client_name.c_str(), JackNoStartServer, &status);
  if (!peer->client_) return err("the MIDI peer could not open a JACK client (status " + std::to_string(status) + ")");
  // JACK may alter a requested name that is already in use, so the port names are built from the
  // one it assigned.
  peer->client_name_ = jack_get_client_name(peer->client_);
  peer->rate_ = jack_get_sample_rate(peer->client_);
  peer->in_ = jack_port_register(peer->client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  peer->out_ = jack_port_register(peer->client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (!peer->in_ || !peer->out_) return err("the MIDI peer could not register its ports");
  // Must precede activation. The raw pointer stays valid when the unique_ptr is moved, since the
  // peer itself stays on the heap.
  jack_set_process_callback(peer->client_, &process_callback, peer.get());
  if (jack_activate(peer->client_) != 0) return err("the MIDI peer could not activate its client");
  return peer;
}

JackMidiPeer::~JackMidiPeer() {
  // Null when opening the client failed; the later error returns in open() also clean up through
  // here.
  if (client_) {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
}

std::string JackMidiPeer::input_port() const { return client_name_ + ":in"; }
std::string JackMidiPeer::output_port() const { return client_name_ + ":out"; }

int JackMidiPeer::process(std::uint32_t frames) {
  void* in = jack_port_get_buffer(in_, frames);
  const std::uint32_t count = jack_midi_get_event_count(in);
  for (std::uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0) continue;
    const std::size_t n = event_count_.load(std::memory_order_relaxed);
    if (n == events_.size() || bytes_used_ + event.size > bytes_.size()) break;
    std::memcpy(bytes_.data() + bytes_used_, event.buffer, event.size);
    events_[n] = {bytes_used_, event.size};
    bytes_used_ += event.size;
    // Stored last, so a reader that acquires the new count also sees the bytes and the offset
    // entry behind it.
    event_count_.store(n + 1, std::memory_order_release);
  }

  void* out = jack_port_get_buffer(out_, frames);
  // JACK needs the output buffer cleared in each cycle before any write, also when nothing is
  // playing.
  jack_midi_clear_buffer(out);
  if (!playing_.load(std::memory_order_acquire)) return 0;
  if (!started_) {
    started_ = true;
    frames_played_ = 0;
  }
  // With 1024-frame cycles, a message due at frame 12000 goes out in the cycle starting at 11264,
  // at offset 736. One held back by a full buffer is overdue by then and gets offset 0.
  while (next_ < schedule_.size() && schedule_[next_].due_frame < frames_played_ + frames) {
    const auto& s = schedule_[next_];
    const auto offset = static_cast<jack_nframes_t>(s.due_frame > frames_played_ ? s.due_frame - frames_played_ : 0);
    if (jack_midi_event_write(out, offset, s.bytes.data(), s.bytes.size()) != 0) break;  // full: next cycle
    ++next_;
  }
  frames_played_ += frames;
  if (next_ == schedule_.size()) {
    started_ = false;
    // Comes after the last use of schedule_, because play() may refill it once this is seen.
    playing_.store(false, std::memory_order_release);
  }
  return 0;
}

void JackMidiPeer::play(std::vector<Message> messages, std::chrono::nanoseconds spread) {
  wait_played(std::chrono::milliseconds(60000));
  std::lock_guard lock(play_mu_);
  schedule_.clear();
  const std::size_t count = messages.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Four messages over one second at 48000 Hz fall due at frames 0, 12000, 24000 and 36000, so
    // the last one precedes the end of the spread.
    const double at = std::chrono::duration<double>(spread).count() * double(i) / double(count);
    schedule_.push_back({static_cast<std::uint64_t>(at * rate_), std::move(messages[i])});
  }
  next_ = 0;
  started_ = false;
  // An empty schedule leaves the flag false, so wait_played() returns at once.
  if (!schedule_.empty()) playing_.store(true, std::memory_order_release);
}

bool JackMidiPeer::wait_played(std::chrono::milliseconds timeout) {
  return poll_until(timeout, [&] { return !playing_.load(std::memory_order_acquire); });
}

std::vector<Message> JackMidiPeer::received() const {
  const std::size_t n = event_count_.load(std::memory_order_acquire);
  std::vector<Message> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [offset, size] = events_[i];
    out.emplace_back(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(offset + size));
  }
  return out;
}

std::size_t JackMidiPeer::received_count() const { return event_count_.load(std::memory_order_acquire); }

// Counts from the opening of the peer, not from the previous wait.
bool JackMidiPeer::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
  return poll_until(timeout, [&] { return received_count() >= count; });
}

}  // namespace gw::jack_midi_peer

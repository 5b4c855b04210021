// The MIDI peer as a process, driven line by line on standard input (for tests in other languages):
//   play SPREAD_MS HEX;HEX;...   plays the messages, spread over SPREAD_MS      -> "played"
//   burst COUNT SPREAD_MS        plays COUNT note-ons numbered in their data bytes -> "played"
//   wait COUNT TIMEOUT_MS        waits until COUNT messages were received        -> "count N"
//   received                     every message received so far                   -> "received HEX;HEX;..."
// It starts by printing "ready INPUT_PORT OUTPUT_PORT" and ends at the end of its input.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "jack_midi_peer.h"

using gw::jack_midi_peer::JackMidiPeer;
using gw::jack_midi_peer::Message;

namespace {

std::vector<Message> parse_messages(const std::string& text) {
  std::vector<Message> out;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ';')) {
    Message m;
    for (std::size_t i = 0; i + 1 < item.size(); i += 2)
      m.push_back(static_cast<std::uint8_t>(std::stoul(item.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(m));
  }
  return out;
}

std::string hex(const std::vector<Message>& messages) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ';';
    for (auto b : messages[i]) {
      std::snprintf(digits, sizeof digits, "%02X", b);
      out += digits;
    }
  }
  return out;
}

}  // namespace

int main() {
  auto peer = JackMidiPeer::open({});
  if (!peer) {
    std::cerr << peer.error_text() << "\n";
    return 1;
  }
  std::cout << "ready " << (*peer)->input_port() << " " << (*peer)->output_port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream in(line);
    std::string command;
    in >> command;
    if (command == "play" || command == "burst") {
      long spread_ms = 0;
      std::vector<Message> messages;
      if (command == "play") {
        std::string list;
        in >> spread_ms >> list;
        messages = parse_messages(list);
      } else {
        unsigned count = 0;
        in >> count >> spread_ms;
        for (unsigned i = 0; i < count; ++i)
          messages.push_back({0x90, static_cast<std::uint8_t>(i & 0x7F), static_cast<std::uint8_t>((i >> 7) & 0x7F)});
      }
      (*peer)->play(std::move(messages), std::chrono::milliseconds(spread_ms));
      (*peer)->wait_played(std::chrono::milliseconds(spread_ms + 10000));
      std::cout << "played" << std::endl;
    } else if (command == "wait") {
      std::size_t count = 0;
      long timeout_ms = 0;
      in >> count >> timeout_ms;
      (*peer)->wait_received(count, std::chrono::milliseconds(timeout_ms));
      std::cout << "count " << (*peer)->received_count() << std::endl;
    } else if (command == "received") {
      std::cout << "received " << hex((*peer)->received()) << std::endl;
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  return 0;
}

// The LAN session's readers of outside input on one text: the first byte picks the peer message reader,
// the transport action reader (after strict JSON) or the discovery request; what reads is written and
// read back unchanged. No text holding a NUL byte reads as JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "local_session/discovery/discovery_responder.h"
#include "local_session/records/transport_records.h"
#include "local_session/wire/client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto message = gw::local_session::ClientMessage::deserialize(text);
      if (!message) break;
      if (text.find('\0') != std::string_view::npos) std::abort();
      auto again = gw::local_session::ClientMessage::deserialize(message->to_line());
      if (!again || !(*again == *message)) std::abort();
      break;
    }
    case 1: {
      auto value = gw::json::parse(text);
      if (!value) break;
      if (text.find('\0') != std::string_view::npos) std::abort();
      auto action = gw::local_session::TransportAction::deserialize(*value);
      if (!action) break;
      const gw::json::Value written = action->to_value();
      auto again = gw::local_session::TransportAction::deserialize(written);
      if (!again || again->to_value() != written) std::abort();
      break;
    }
    default: {
      auto answer = gw::local_session::discovery_answer(text, "123456", 52011);
      if (answer && *answer != "GW_SESSION 123456 52011") std::abort();
      break;
    }
  }
  return 0;
}

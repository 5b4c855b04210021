// The page-message parser of both transports: any frame is either a message or an error text, and the
// answer frames built from what it read are JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/hub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  for (bool require_id : {true, false}) {
    auto parsed = gw::shell::parse_page_message(frame, require_id);
    std::string answer;
    if (auto* bad = std::get_if<gw::shell::PageMessageError>(&parsed)) {
      if (bad->text.empty()) std::abort();
      answer = gw::shell::answer_frame(bad->id.value_or(0), {false, bad->text});
    } else {
      auto& message = std::get<gw::shell::PageMessage>(parsed);
      answer = gw::shell::answer_frame(message.id, {false, message.cmd + message.op});
    }
    if (!nlohmann::json::accept(answer)) std::abort();
  }
  return 0;
}

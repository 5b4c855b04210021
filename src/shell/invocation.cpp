/*
 * Checks that what goes to a page is JSON and lets each call be settled once. The resolve
 * functions hold room for the answer's text and then pass it to answer(), where an atomic flag
 * lets one caller through to the responder. Dropping an abandoned call takes the same flag, so a
 * late answer and a drop cannot both win. Events and channel messages do not touch the flag: they
 * are checked and go straight to their sink.
 */
#include <cassert>

#include "base/log.h"

#include "shell/shell.h"

namespace gw::shell {

void PageEvents::emit(std::string_view event, std::string payload_json) const {
  if (!sink_) return;
  if (!nlohmann::json::accept(payload_json)) {
    gw::log::error("shell", "event {} carried a payload that is not JSON; sent as null", event);
    payload_json = "null";
  }
  sink_->emit(event, std::move(payload_json));
}

bool Channel::send(std::string message_json) const {
  if (!sink_) return false;
  if (!nlohmann::json::accept(message_json)) {
    gw::log::error("shell", "channel {} message is not JSON; sent as null", id_);
    message_json = "null";
  }
  return sink_(id_, std::move(message_json));
}

std::shared_ptr<Invocation> Invocation::create(std::string command, Arguments args, Responder responder,
                                               Channel::Sink channels, PageEvents app, GoneProbe gone,
                                               std::shared_ptr<AnswerRoom> room) {
  return std::shared_ptr<Invocation>(new Invocation(std::move(command), std::move(args), std::move(responder),
                                                    std::move(channels), std::move(app), std::move(gone),
                                                    std::move(room)));
}

Invocation::Invocation(std::string command, Arguments args, Responder responder, Channel::Sink channels, PageEvents app,
                       GoneProbe gone, std::shared_ptr<AnswerRoom> room)
    : command_(std::move(command)),
      args_(std::move(args)),
      responder_(std::move(responder)),
      channels_(std::move(channels)),
      app_(std::move(app)),
      gone_(std::move(gone)),
      room_(std::move(room)) {}

Invocation::~Invocation() {
  // A page awaiting this call would otherwise wait forever.
  if (!answered_.load()) answer({false, "internal error: command " + command_ + " ended without an answer"}, true);
}

const nlohmann::json& Invocation::args() const {
  // Static, so that the reference returned for a byte body outlives the call.
  static const nlohmann::json null_value;
  if (auto* j = std::get_if<nlohmann::json>(&args_)) return *j;
  return null_value;
}

std::span<const std::uint8_t> Invocation::bytes() const {
  if (auto* b = std::get_if<std::vector<std::uint8_t>>(&args_)) return *b;
  return {};
}

std::optional<Channel> Invocation::channel(const nlohmann::json& value) const {
  // The size test keeps ordinary objects apart: {"__channel": 7} is channel 7, {"__channel": 7,
  // "x": 1} is not a channel.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find("__channel");
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  return Channel(it->get<std::int64_t>(), channels_);
}

void Invocation::resolve(std::string json_text) {
  if (drop_if_abandoned()) return;
  if (!nlohmann::json::accept(json_text)) {
    gw::log::error("shell", "command {} produced a reply that is not JSON", command_);
    answer({false, "internal error: command " + command_ + " produced an invalid reply"}, true);
    return;
  }
  // A refused hold makes abandoned() true, so the call is dropped silently. If it was already
  // answered, the drop returns false and answer() below reports the second answer.
  if (!hold_answer_room(json_text.size()) && drop_if_abandoned()) return;
  answer({true, std::move(json_text)}, true);
}

void Invocation::resolve_value(const json::OrderedValue& value) {
  (void)hold_answer_room(json::written_size_at_least(value));
  // The result of the hold above can be ignored because a refusal stays in refused_room_, which is
  // read here before the text is written.
  if (drop_if_abandoned()) return;
  std::string text = json::write(value);
  // The first hold was a lower bound; this one replaces it with the real size.
  if (!hold_answer_room(text.size()) && drop_if_abandoned()) return;
  answer({true, std::move(text)}, true);
}

void Invocation::reject(std::string error_text) { answer({false, std::move(error_text)}, true); }

// Losing to an earlier answer is normal here, so it is neither logged nor asserted.
bool Invocation::try_reject(std::string error_text) { return answer({false, std::move(error_text)}, false); }

bool Invocation::answered() const { return answered_.load(); }

bool Invocation::hold_answer_room(std::size_t bytes) {
  if (!room_ || room_->hold(bytes)) return true;
  refused_room_ = true;
  return false;
}

bool Invocation::abandoned() const { return refused_room_.load() || (gone_ && gone_()); }

// The flag is taken only when abandoned; exchange() returning true means somebody settled the call
// before.
bool Invocation::drop_if_abandoned() { return abandoned() && !answered_.exchange(true); }

bool Invocation::answer(Answer a, bool expect_first) {
  // Of several threads arriving together one reads false and goes on. The flag is set before the
  // responder runs, so answered() can be true a moment before the answer is delivered.
  if (answered_.exchange(true)) {
    if (expect_first) {
      gw::log::error("shell", "command {} was answered twice; the second answer is dropped", command_);
      assert(!"an invocation was answered twice");
    }
    return false;
  }
  if (responder_) responder_(std::move(a));
  return true;
}

}  // namespace gw::shell

#pragma once
// The engine as the companion's song-entry requests see it: the current entry and the start gate that waits
// for the pedalboard.
//
//   EnginePedalboardGate gate(engine->state);
//   auto reply = ab_host::prepare(*core, gate, "guitar", 7, {}, {"song-a", std::nullopt});

#include <memory>

#include "ab_host/presets.h"
#include "audio/engine/engine_state.h"

namespace gw::audio {

class EnginePedalboardGate final : public ab_host::PedalboardGate {
 public:
  explicit EnginePedalboardGate(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}

  bool is_current_entry(std::string_view track_id, std::optional<std::uint32_t> entry_index) const override;
  void set_pedalboard_ready(std::string_view track_id, std::optional<std::uint32_t> entry_index, bool ready) override;

 private:
  std::shared_ptr<EngineState> state_;
};

}  // namespace gw::audio

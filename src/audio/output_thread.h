#pragma once
// The thread that owns every audio output. It serves `OutputCommand`s until every sender is gone.

#include <memory>

#include "audio/command_channel.h"
#include "audio/engine_state.h"

namespace gw::audio {

// Requests to the output thread; the device layer defines their variants.
struct OutputCommand {};

using OutputCommandChannel = CommandChannel<OutputCommand>;
using OutputCommandSender = OutputCommandChannel::Sender;
using OutputCommandReceiver = OutputCommandChannel::Receiver;

// Shared ticket of an output open in flight; defined with the output configuration.
struct PendingOpen;

void run_output_thread(std::shared_ptr<EngineState> state, OutputCommandReceiver commands);

}  // namespace gw::audio

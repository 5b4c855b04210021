#include "audio/output_thread.h"

namespace gw::audio {

// No device layer yet: requests are taken and dropped, and the thread ends with its channel.
void run_output_thread(std::shared_ptr<EngineState> state, OutputCommandReceiver commands) {
  while (commands.recv()) {
  }
  state.reset();
}

}  // namespace gw::audio

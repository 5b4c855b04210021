#pragma once
// Real-time scheduling for the thread that feeds audio to another process: the highest priority class the
// system grants and the finest timer the system offers. Every step is best effort; what the system refuses
// is left as it was, and nothing is reported.

#include <memory>

namespace gw::platform {

// Held by the thread it raised; dropping it on that same thread restores what was changed.
class AudioThreadPriority {
 public:
  virtual ~AudioThreadPriority() = default;
};

// Raises the calling thread. Never fails.
std::unique_ptr<AudioThreadPriority> raise_audio_thread_priority();

}  // namespace gw::platform

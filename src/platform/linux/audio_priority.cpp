#include "platform/audio_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

namespace gw::platform {
namespace {

// Low among real-time priorities: above every ordinary thread, below the audio server's own threads.
constexpr int kFifoPriority = 10;
// Sleeps end within 1 us of their deadline instead of the default 50 us slack.
constexpr unsigned long kTimerSlackNs = 1000;

class LinuxAudioThreadPriority final : public AudioThreadPriority {
 public:
  LinuxAudioThreadPriority() {
    if (pthread_getschedparam(pthread_self(), &old_policy_, &old_param_) == 0) {
      sched_param param{};
      param.sched_priority = kFifoPriority;
      raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack >= 0) {
      old_slack_ = static_cast<unsigned long>(slack);
      slack_set_ = prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0) == 0;
    }
  }

  ~LinuxAudioThreadPriority() override {
    if (slack_set_) (void)prctl(PR_SET_TIMERSLACK, old_slack_, 0, 0, 0);
    if (raised_) (void)pthread_setschedparam(pthread_self(), old_policy_, &old_param_);
  }

 private:
  int old_policy_ = SCHED_OTHER;
  sched_param old_param_{};
  bool raised_ = false;
  unsigned long old_slack_ = 0;
  bool slack_set_ = false;
};

}  // namespace

std::unique_ptr<AudioThreadPriority> raise_audio_thread_priority() {
  return std::make_unique<LinuxAudioThreadPriority>();
}

}  // namespace gw::platform

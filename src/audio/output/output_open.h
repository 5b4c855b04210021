#pragma once
// The ticket of one output open. Opening a driver can hang, so the requester and the output thread share a
// ticket with a deadline: the requester marks it abandoned when it gives up, the thread checks it before
// every step and at commit, and a new open is refused while the previous one's thread-side reference
// (the OpenTicket) is still alive inside a hanging driver call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/engine/engine_state.h"
#include "base/clock.h"
#include "base/poison_mutex.h"
#include "base/result.h"

namespace gw::audio {

inline constexpr std::string_view kOpenTimedOutText =
    "Аудиодрайвер не открылся вовремя. Проверьте устройство и повторите подключение. Если драйвер продолжает "
    "зависать, перезапустите Gigwarden.";
inline constexpr std::string_view kOpenStillPendingText =
    "Предыдущее открытие аудиодрайвера ещё не завершилось. Подождите и повторите подключение; если драйвер "
    "завис, перезапустите Gigwarden.";
inline constexpr std::string_view kDeviceFailedWhileConnectingText =
    "Аудиоустройство отказало во время подключения. Проверьте устройство и повторите подключение.";

class PendingOpen {
 public:
  explicit PendingOpen(clock::Instant deadline) : deadline_(deadline) {}
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;

  // The flags are read and written only through a Guard.
  class Guard {
   public:
    bool abandoned() const { return owner_->abandoned_; }
    bool finished() const { return owner_->finished_; }
    // Abandoned, or the deadline has come: whatever the open does from here on is thrown away.
    bool expired(clock::Instant now = clock::now()) const { return owner_->abandoned_ || now >= owner_->deadline_; }
    void abandon() { owner_->abandoned_ = true; }

   private:
    friend class PendingOpen;
    explicit Guard(PendingOpen* owner) : owner_(owner), lock_(owner->mutex_) {}
    PendingOpen* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock() { return Guard(this); }
  clock::Instant deadline() const { return deadline_; }

 private:
  friend class OpenTicket;
  void mark_finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }

  const clock::Instant deadline_;
  std::mutex mutex_;
  bool abandoned_ = false;
  bool finished_ = false;
};

// The one reference whose release finishes the open. It travels with the request to the output thread (and
// back from a release); wherever it is dropped, the ticket counts as finished.
class OpenTicket {
 public:
  explicit OpenTicket(std::shared_ptr<PendingOpen> ticket) : ticket_(std::move(ticket)) {}
  OpenTicket(OpenTicket&& other) noexcept = default;
  OpenTicket& operator=(OpenTicket&& other) noexcept {
    if (this != &other) {
      reset();
      ticket_ = std::move(other.ticket_);
    }
    return *this;
  }
  OpenTicket(const OpenTicket&) = delete;
  OpenTicket& operator=(const OpenTicket&) = delete;
  ~OpenTicket() { reset(); }

  PendingOpen& operator*() const { return *ticket_; }
  PendingOpen* operator->() const { return ticket_.get(); }
  const std::shared_ptr<PendingOpen>& shared() const { return ticket_; }
  explicit operator bool() const { return ticket_ != nullptr; }

  void reset() {
    if (auto t = std::move(ticket_)) t->mark_finished();
  }

 private:
  std::shared_ptr<PendingOpen> ticket_;
};

using OpenGuard = PoisonMutex<std::shared_ptr<PendingOpen>>;

namespace output_open {

// A new ticket due `timeout` from now, kept in the guard; refused while the previous one is unfinished.
Result<OpenTicket> begin_open(OpenGuard& guard, std::chrono::milliseconds timeout);

struct FinishOutcome {
  bool timed_out = false;
  std::optional<std::string> text;  // none: the open is complete
};

// Completes an open whose reply arrived: moves `output_state` from connecting to running unless the ticket was
// abandoned, the deadline passed, or a device failure moved the state meanwhile.
FinishOutcome finish_open(PendingOpen& ticket, EngineState& state);

}  // namespace output_open
}  // namespace gw::audio

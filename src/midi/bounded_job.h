#pragma once
// Blocking calls into a layer that can hang (a MIDI or audio server that stops answering holds every call
// into it), made so that their callers answer in time. A job runs on the runtime's blocking pool and its
// caller waits at most a limit; a job that hangs goes on alone. While an earlier job has been out longer
// than the limit, new callers are refused at once instead of piling up more stuck threads.
//
//   SharedJob<Names> listing(10s, "…");            // callers meanwhile share the job under way
//   auto names = co_await listing.run([layer] { return layer->names(); });
//
//   Turns syncs(10s);                                // jobs that must not overlap take turns
//   auto turn = syncs.take(deadline);                // on the blocking pool; none when the deadline came first

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"

namespace gw::midi {

// One job at a time whose value every caller that comes while it runs shares.
template <class T>
class SharedJob {
 public:
  SharedJob(rt::Duration limit, std::string refusal) : state_(std::make_shared<State>(limit, std::move(refusal))) {}

  // `job`'s value, or the value of the job under way; `refusal` when it does not come within the limit.
  rt::Task<Result<T>> run(std::function<T()> job) {
    std::shared_ptr<State> state = state_;
    auto [tx, rx] = rt::oneshot<T>();
    bool start = false;
    {
      std::lock_guard lock(state->mu);
      if (state->running && clock::now() - state->started > state->limit) co_return err(state->refusal);
      if (!state->running) {
        state->running = true;
        state->started = clock::now();
        start = true;
      }
      state->waiters.push_back(std::move(tx));
    }
    if (start) {
      rt::spawn_blocking([state, job = std::move(job)] {
        std::optional<T> value;
        try {
          value.emplace(job());
        } catch (...) {
          // Its waiters learn of it as a job that never answered.
        }
        std::vector<rt::OneshotSender<T>> waiters;
        {
          std::lock_guard lock(state->mu);
          waiters = std::exchange(state->waiters, {});
          state->running = false;
        }
        if (value)
          for (auto& waiter : waiters) waiter.send(*value);
      });
    }
    auto got = co_await rt::timeout(state->limit, rx.recv());
    if (!got.ok() || !got->ok()) co_return err(state->refusal);
    co_return std::move(**got);
  }

 private:
  struct State {
    State(rt::Duration l, std::string r) : limit(l), refusal(std::move(r)) {}
    const rt::Duration limit;
    const std::string refusal;
    std::mutex mu;
    bool running = false;
    clock::Instant started{};
    std::vector<rt::OneshotSender<T>> waiters;
  };
  std::shared_ptr<State> state_;
};

// Turns for blocking jobs that must not overlap. A holder that keeps its turn past the limit is stuck.
class Turns {
 public:
  explicit Turns(rt::Duration limit) : limit_(limit) {}

  class Turn {
   public:
    explicit Turn(Turns* turns) : turns_(turns) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_) turns_->give_back();
    }

   private:
    Turns* turns_;
  };

  // Waits for the turn, until `deadline` when one is given (none then).
  std::optional<Turn> take(std::optional<clock::Instant> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    auto free = [&] { return !held_; };
    if (!deadline) {
      cv_.wait(lock, free);
    } else if (!cv_.wait_until(lock, *deadline, free)) {
      return std::nullopt;
    }
    held_ = true;
    taken_at_ = clock::now();
    return Turn(this);
  }

  // The turn has been held longer than the limit.
  bool stuck() const {
    std::lock_guard lock(mu_);
    return held_ && clock::now() - taken_at_ > limit_;
  }

  rt::Duration limit() const { return limit_; }

 private:
  void give_back() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

  const rt::Duration limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  clock::Instant taken_at_{};
};

// `job` on the blocking pool, waited for at most `limit`; `refusal` when it does not answer in time.
template <class T>
rt::Task<Result<T>> run_bounded(rt::Duration limit, std::string refusal, std::function<std::optional<T>()> job) {
  auto handle = rt::spawn_blocking(std::move(job));
  auto joined = co_await rt::timeout(limit, handle.join());
  if (!joined.ok() || !joined->ok() || !joined->value()) co_return err(std::move(refusal));
  co_return std::move(*joined->value());
}

}  // namespace gw::midi

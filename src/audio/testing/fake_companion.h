#pragma once
// A scriptable companion application for tests: per command, a reply (its "ok" decides the outcome, as the
// companion connection does) or a connection failure; records every request.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "audio/output/output_config.h"

namespace gw::audio::testing {

class FakeCompanion final : public Companion {
 public:
  // A reply object, or the text of a failed exchange.
  using Answer = std::variant<json::Value, std::string>;

  // A companion with an audio device ready at `sample_rate` with `block_size`.
  static json::Value ready_status(double sample_rate = 48000, uint64_t block_size = 256) {
    return json::Value{{"ok", true},
                       {"capabilities", json::Value::array({"audioBridgeTimeline"})},
                       {"audioReady", true},
                       {"sampleRate", sample_rate},
                       {"blockSize", block_size}};
  }

  // Unscripted commands are answered {"ok": true}.
  void answer(const std::string& command, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(a);
  }

  // Runs before the answer is given, on the requesting thread.
  void on_request(std::function<void(const json::Value&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  std::vector<json::Value> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.value("command", ""));
    return out;
  }

  Result<json::Value> send_command(const json::Value& request) override {
    Answer a = json::Value{{"ok", true}};
    std::function<void(const json::Value&)> hook;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto it = answers_.find(request.value("command", "")); it != answers_.end()) a = it->second;
      hook = hook_;
    }
    if (hook) hook(request);
    if (const auto* failure = std::get_if<std::string>(&a)) return err(*failure);
    const json::Value& reply = std::get<json::Value>(a);
    if (reply.value("ok", false)) return reply;
    const std::string error = reply.value("error", "");
    return err(error.empty() ? "Mixloft rejected the command" : error);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::function<void(const json::Value&)> hook_;
  std::vector<json::Value> requests_;
};

}  // namespace gw::audio::testing

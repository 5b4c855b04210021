/*
 * Each recorded interface call of the two fakes goes through CallLog::record, which appends the
 * call and looks up its scripted failure under one lock, so a refused call is logged as well.
 * Methods that return a value record first and read their scripted value only when no failure was
 * set. The plain queries (current_operation, hosts, leads) leave no trace in the log. The log and
 * the scripted values have separate mutexes, which the methods here take one after the other and
 * never nested.
 */
#pragma once
// Stand-ins for the LAN session and the live socket in group tests: every call is recorded (name,
// operation or socket id, payload) and answered from a script (success unless a text was set for that
// call's name). Usable from any thread; tests wait on what was recorded with a generous limit.
//
//   auto lan = std::make_shared<RecordingLanLink>();
//   lan->set_operation(7);
//   lan->fail("deliver_queue_failure", "LAN переподключается");
//   ...
//   ASSERT_TRUE(lan->wait_for([](const auto& calls) { return calls.size() >= 2; }));

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native_group/transport_links.h"

namespace gw::native_group::testing {

struct LinkCall {
  std::string name;      // the interface method
  std::string endpoint;  // the LAN operation in decimal, or the socket id
  json::Value payload;   // what was sent (failure, report, message, ...)
};

// The shared half of both fakes. record is protected, so tests can script and read the log but
// only a deriving link adds to it.
class CallLog {
 public:
  // The answer of the next call named `name`: this text from now on (until answer_ok).
  void fail(std::string name, std::string text) {
    // A second text for the same name replaces the first. The name is not checked, so one that
    // matches no recorded call simply never takes effect.
    std::lock_guard l(mu_);
    failures_[std::move(name)] = std::move(text);
  }
  void answer_ok(const std::string& name) {
    std::lock_guard l(mu_);
    failures_.erase(name);
  }

  std::vector<LinkCall> calls() const {
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // recording.
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<LinkCall> calls_named(std::string_view name) const {
    std::lock_guard l(mu_);
    std::vector<LinkCall> out;
    for (const auto& c : calls_) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  void clear() {
    // Only the recorded calls go. The scripted failures stay, so a call that was failing before
    // clear still fails after it.
    std::lock_guard l(mu_);
    calls_.clear();
  }

  // Waits until `done(calls)` holds; false when `limit` passed first.
  bool wait_for(const std::function<bool(const std::vector<LinkCall>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // The condition is tested before the first wait, so calls recorded earlier count. It runs with
    // mu_ held: it must look at the vector it is given, since calling calls() or calls_named()
    // from it would lock the same mutex again.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return done(calls_); });
  }

 protected:
  Status record(std::string name, std::string endpoint, json::Value payload) {
    std::lock_guard l(mu_);
    // The lookup has to come before the push_back, which moves name away.
    auto it = failures_.find(name);
    calls_.push_back({std::move(name), std::move(endpoint), std::move(payload)});
    // Waiters are woken for failed calls too, because the call is already in the log by then.
    cv_.notify_all();
    if (it != failures_.end()) return err(it->second);
    return {};
  }

 private:
  mutable std::mutex mu_;
  // Mutable together with mu_, because the const wait_for blocks on it.
  mutable std::condition_variable cv_;
  std::vector<LinkCall> calls_;
  std::map<std::string, std::string, std::less<>> failures_;
};

// The payload a test finds under "deliver_queue_failure": just the three ids, without any other
// field of the failure.
inline json::Value failure_json(const QueueFailure& f) {
  return {{"runId", f.runId}, {"planId", f.planId}, {"entryId", f.entryId}};
}

// Its own mu_ guards only participants_ and is a different mutex from the private one in CallLog.
// The two operation numbers are atomics, so reading them takes no lock.
class RecordingLanLink final : public LanGroupLink, public CallLog {
 public:
  void set_operation(std::uint64_t operation) { operation_.store(operation); }
  // This device hosts the session of that operation from now on.
  void set_hosted(std::uint64_t operation) { hosted_.store(operation); }
  void set_participants(SessionParticipants p) {
    std::lock_guard l(mu_);
    participants_ = std::move(p);
  }

  std::uint64_t current_operation() const override { return operation_.load(); }
  // Zero is refused explicitly: hosted_ starts at 0, and without the first test operation 0 would
  // count as hosted before set_hosted was called.
  bool hosts(std::uint64_t operation) const override { return operation != 0 && operation == hosted_.load(); }
  Status deliver_queue_failure(std::uint64_t operation, const QueueFailure& failure) override {
    return record("deliver_queue_failure", std::to_string(operation), failure_json(failure));
  }
  Status send_transition_ready(std::uint64_t operation, const TransitionReady& report) override {
    return record("send_transition_ready", std::to_string(operation), report.to_value());
  }
  Status report_ready(std::uint64_t operation, const json::Value& report) override {
    return record("report_ready", std::to_string(operation), report);
  }
  Result<SessionParticipants> session_participants(std::uint64_t operation) override {
    // Recorded with a null payload, as nothing is sent. A scripted failure returns here, before
    // participants_ is read.
    GW_TRY_STATUS(record("session_participants", std::to_string(operation), nullptr));
    std::lock_guard l(mu_);
    return participants_;
  }
  Status prepare_start_for_group(std::uint64_t operation, const json::Value& action,
                                 std::string_view command_id) override {
    // The command id is copied into a string because the log outlives the view.
    return record("prepare_start_for_group", std::to_string(operation),
                  {{"action", action}, {"commandId", std::string(command_id)}});
  }
  Status commit_agreed_start(std::uint64_t operation, std::string_view command_id, double execute_at) override {
    return record("commit_agreed_start", std::to_string(operation),
                  {{"commandId", std::string(command_id)}, {"executeAt", execute_at}});
  }
  Status release_agreed_start(std::uint64_t operation, std::string_view command_id) override {
    return record("release_agreed_start", std::to_string(operation), {{"commandId", std::string(command_id)}});
  }
  Status cancel_start(std::uint64_t operation, std::string_view command_id) override {
    return record("cancel_start", std::to_string(operation), {{"commandId", std::string(command_id)}});
  }
  Status confirm_start(std::uint64_t operation, std::string_view command_id) override {
    return record("confirm_start", std::to_string(operation), {{"commandId", std::string(command_id)}});
  }
  // There is no status to return, so a failure scripted for this name changes nothing; the call
  // can only be seen in the log.
  void apply_start_transport(std::uint64_t operation, std::string_view withdrawn_command_id,
                             const json::Value& stop_action, std::string_view new_command_id) override {
    (void)record("apply_start_transport", std::to_string(operation),
                 {{"withdrawn", std::string(withdrawn_command_id)},
                  {"action", stop_action},
                  {"commandId", std::string(new_command_id)}});
  }

 private:
  std::atomic<std::uint64_t> operation_{0};
  std::atomic<std::uint64_t> hosted_{0};
  std::mutex mu_;
  // Until set_participants is called, the answer is a success with an empty code and an empty
  // list.
  SessionParticipants participants_{"", json::Value::array()};
};

class RecordingLiveLink final : public LiveGroupLink, public CallLog {
 public:
  void set_readiness(LiveReadiness r) {
    std::lock_guard l(mu_);
    readiness_ = std::move(r);
  }
  // The reply negotiate_ws_start gives (after recording the call) unless a failure text is set.
  void set_negotiation_reply(json::Value reply) {
    std::lock_guard l(mu_);
    negotiation_reply_ = std::move(reply);
  }

  // The room welcomed the socket `socket_id` as its master.
  void set_leading(std::string socket_id) {
    std::lock_guard l(mu_);
    leading_ = std::move(socket_id);
  }
  bool leads(std::string_view socket_id) const override {
    std::lock_guard l(mu_);
    // The empty test keeps an empty socket id from matching the initial state, in which no socket
    // leads.
    return !leading_.empty() && leading_ == socket_id;
  }

  Status enqueue_outgoing(std::string_view socket_id, const json::Value& message) override {
    return record("enqueue_outgoing", std::string(socket_id), message);
  }
  Result<LiveReadiness> check_native_readiness(std::string_view socket_id) override {
    GW_TRY_STATUS(record("check_native_readiness", std::string(socket_id), nullptr));
    std::lock_guard l(mu_);
    return readiness_;
  }
  // The token is unnamed and ignored, so cancelling does not end the call early. The expected kind
  // is recorded but not compared with the scripted reply.
  rt::Task<Result<json::Value>> negotiate_ws_start(std::string socket_id, json::Value message,
                                                   std::string expected_kind, std::string command_id,
                                                   rt::CancellationToken) override {
    auto status = record("negotiate_ws_start", socket_id,
                         {{"message", std::move(message)},
                          {"expected", std::move(expected_kind)},
                          {"commandId", std::move(command_id)}});
    // A scripted failure ends the step here, and the reply set by the test stays unused.
    if (!status) co_return std::move(status).error();
    json::Value reply;
    {
      // The reply is copied, so later calls get it again, and the lock is released before the
      // coroutine returns.
      std::lock_guard l(mu_);
      reply = negotiation_reply_;
    }
    co_return reply;
  }

 private:
  mutable std::mutex mu_;
  std::string leading_;
  LiveReadiness readiness_{"", json::Value::array(), 0};
  json::Value negotiation_reply_;
};

}  // namespace gw::native_group::testing

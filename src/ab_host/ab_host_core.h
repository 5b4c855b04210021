#pragma once
// The one road to the companion application: a kept loopback TCP connection, one request line and one reply
// line at a time, under the connection lock. Every companion request of the program goes through here.
//
//   auto core = std::make_shared<AbHostCore>(settings);
//   GW_TRY(auto guard, core->lock_connection());          // bounded wait, never a plain lock
//   GW_TRY(AbHostResponse status, core->request(guard, {{"command", "status"}}));
//
//   PreparedOutcome done = core->request_prepared(request, still_current);  // takes the lock per exchange

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ab_host/records/ab_records.h"
#include "ab_host/settings.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"

namespace gw::ab_host {

inline constexpr std::string_view kLogTarget = "app_lib::ab_host";
inline constexpr std::string_view kBusyText = "Mixloft connection is busy; wait for the current command and retry";
inline constexpr std::string_view kPoisonedText = "Mixloft connection lock is poisoned";
inline constexpr std::string_view kNotRunningText = "Mixloft is not running";
inline constexpr std::string_view kTimedOutText = "Mixloft response timed out";
inline constexpr std::string_view kClosedText = "Mixloft connection closed";
inline constexpr std::string_view kTooLargeText = "Mixloft response is too large";
inline constexpr std::string_view kRejectedBankText = "Mixloft rejected the bank command";
inline constexpr std::string_view kRejectedText = "Mixloft rejected the command";
inline constexpr std::string_view kInvalidIdentityText = "Mixloft returned an invalid preparation identity";
inline constexpr std::string_view kIdentityChangedText = "Mixloft preparation identity changed";
inline constexpr std::string_view kPreparationTimedOutText = "Mixloft preparation timed out";
inline constexpr std::string_view kSongChangedText = "pedalboard song changed";

// An open socket, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  ~Socket() { reset(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// What the holder of the connection lock owns.
struct CompanionConnection {
  Socket connection;  // none until an exchange needs it; dropped after every failed exchange
  // Whether the companion accepts "async": true; unknown until a "status" reply says, again after a failure.
  std::optional<bool> async_preparation;
};

// True when one capability is exactly "asyncPreparation".
bool has_async_preparation(const std::vector<std::string>& capabilities);

// The outcome of a request that may start a long preparation.
struct PreparedOutcome {
  struct Superseded {};
  std::variant<AbHostResponse, Superseded, Error> value;

  bool is_reply() const { return value.index() == 0; }
  bool is_superseded() const { return value.index() == 1; }
  const AbHostResponse& reply() const { return std::get<0>(value); }
  const std::string& error_text() const { return std::get<2>(value).text; }
  // Reply as success, Superseded as "pedalboard song changed", Failed as its text.
  Result<AbHostResponse> into_result() &&;
};

// Says whether the caller's work is still wanted; empty: always.
using StillCurrent = std::function<bool()>;

class AbHostCore {
 public:
  using Guard = PoisonMutex<CompanionConnection>::Guard;

  explicit AbHostCore(CompanionSettings settings = {}) : settings_(std::move(settings)) {}

  const CompanionSettings& settings() const { return settings_; }

  // Polls the lock every lock_poll for at most lock_wait: no caller waits long behind a slow preparation.
  Result<Guard> lock_connection();

  // One exchange; after a failure the connection is dropped, and a "status" request is tried once more on a
  // new connection. A reply whose "ok" is false is still a reply.
  Result<AbHostResponse> request(Guard& guard, json::Value request);
  // A request whose reply must say "ok": true.
  Result<AbHostResponse> request_ok(Guard& guard, json::Value request);
  // Writes the request, reads one reply line. Leaves the connection as it is on failure.
  Result<AbHostResponse> exchange(Guard& guard, const json::Value& request);

  // Sends a request that may start a long preparation and follows it to its end: asks for asynchronous work
  // when the companion offers it, polls a pending answer, cancels it on the companion when the caller's work
  // is no longer current or the deadline passes. Blocks the calling thread throughout.
  PreparedOutcome request_prepared(json::Value request, const StillCurrent& still_current = {});

 private:
  CompanionSettings settings_;
  PoisonMutex<CompanionConnection> state_;
};

}  // namespace gw::ab_host

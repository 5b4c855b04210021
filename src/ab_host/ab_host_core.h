#pragma once
// The one road to the companion application: a kept loopback TCP connection, one request line and one reply
// line at a time, under the connection lock. Every companion request of the program goes through here.
// Callers block: the connection's I/O runs on a context of the core's own, driven by the thread that holds
// the connection lock.
//
//   auto core = std::make_shared<AbHostCore>(settings);   // the system's TCP; tests hand in another network
//   GW_TRY(auto guard, core->lock_connection());          // bounded wait, never a plain lock
//   GW_TRY(AbHostResponse status, core->request(guard, {{"command", "status"}}));
//
//   PreparedOutcome done = core->request_prepared(request, still_current);  // takes the lock per exchange

#include <functional>
#include <memory>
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
#include "base/runtime.h"
#include "net/line_stream.h"
#include "net/tcp.h"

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

// What the holder of the connection lock owns.
struct CompanionConnection {
  std::optional<net::LineStream> connection;  // none until an exchange needs it; dropped after a failed one
  // Whether the companion accepts "async": true; unknown until a "status" reply says, again after a failure.
  std::optional<bool> async_preparation;
};

// The TCP network connections to the companion are made on, given the executor of the core's own context.
using CompanionNetwork = std::function<std::shared_ptr<net::TcpNetwork>(rt::Executor)>;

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

  // Without a network: the system's TCP.
  explicit AbHostCore(CompanionSettings settings = {}, const CompanionNetwork& network = {});
  ~AbHostCore();
  AbHostCore(const AbHostCore&) = delete;
  AbHostCore& operator=(const AbHostCore&) = delete;

  const CompanionSettings& settings() const { return settings_; }

  // Polls the lock every lock_poll for at most lock_wait: no caller waits long behind a slow preparation.
  Result<Guard> lock_connection();

  // One exchange; after a failure the connection is dropped, and a "status" request is tried once more on a
  // new connection. A reply whose "ok" is false is still a reply.
  Result<AbHostResponse> request(Guard& guard, json::Value request);
  // A request whose reply must say "ok": true.
  Result<AbHostResponse> request_ok(Guard& guard, json::Value request);
  // Writes the request, reads one reply line. Leaves the connection as it is on failure, but first drops a
  // kept connection on which anything waits unasked.
  Result<AbHostResponse> exchange(Guard& guard, const json::Value& request);

  // Sends a request that may start a long preparation and follows it to its end: asks for asynchronous work
  // when the companion offers it, polls a pending answer, cancels it on the companion when the caller's work
  // is no longer current or the deadline passes. Blocks the calling thread throughout. Whether the work is
  // still current is judged last before the lock that took the final reply is let go.
  PreparedOutcome request_prepared(json::Value request, const StillCurrent& still_current = {});

 private:
  enum class Waiting { Nothing, Input, Closed };
  Waiting waiting_on(net::LineStream& connection);
  Result<net::LineStream> connect();

  CompanionSettings settings_;
  // Declared before what lives on it, so that it goes last.
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<net::TcpNetwork> network_;
  PoisonMutex<CompanionConnection> state_;
};

}  // namespace gw::ab_host

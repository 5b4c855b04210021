#include "ab_host/ab_host_core.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "net/system.h"

namespace gw::ab_host {

AbHostCore::AbHostCore(CompanionSettings settings, const CompanionNetwork& network)
    : settings_(std::move(settings)), io_(std::make_unique<boost::asio::io_context>(1)) {
  network_ = network ? network(io_->get_executor()) : net::system_tcp(io_->get_executor());
}

// The connection goes before the network and the context it lives on.
AbHostCore::~AbHostCore() = default;

bool has_async_preparation(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "asyncPreparation") != capabilities.end();
}

Result<AbHostResponse> PreparedOutcome::into_result() && {
  if (is_reply()) return std::get<0>(std::move(value));
  if (is_superseded()) return err(std::string(kSongChangedText));
  return std::get<2>(std::move(value));
}

namespace {

const std::string* command_of(const json::Value& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("command");
  if (it == request.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_command(const json::Value& request, std::string_view name) {
  const std::string* command = command_of(request);
  return command && *command == name;
}

bool is_preparation(const json::Value& request) {
  return is_command(request, "prepare") || is_command(request, "loadBank") || is_command(request, "stageBank");
}

bool marked_async(const json::Value& request) {
  auto it = request.find("async");
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

// Writes the request line, then reads the reply line within `limit` of its last byte: the reply's bytes before
// the line feed, or the failure's text. Nothing read past the line carries over to the next exchange.
rt::Task<Result<std::string>> send_and_read(net::LineStream& conn, std::string line, rt::Duration send_limit,
                                            rt::Duration limit, std::size_t max_bytes) {
  Status sent = co_await conn.write_line(line, send_limit);
  // A send the socket could not finish in time reports what a timed-out send reports.
  if (!sent) co_return err(sent.error().kind == ErrorKind::TimedOut ? os_error_text(EAGAIN) : sent.error_text());
  Result<net::LineRead> read = co_await rt::timeout(limit, conn.read_line(max_bytes));
  if (!read) co_return err(std::string(kTimedOutText));
  conn.discard_buffered();
  switch (read->kind()) {
    case net::LineRead::Kind::Line:
      if (read->terminated()) co_return std::move(*read).text();
      co_return err(std::string(kClosedText));
    case net::LineRead::Kind::End:
      co_return err(std::string(kClosedText));
    case net::LineRead::Kind::TooLong:
      co_return err(std::string(kTooLargeText));
    case net::LineRead::Kind::Failed:
      break;
  }
  co_return err("could not read Mixloft response: " + read->error_text());
}

rt::Task<void> read_one(net::LineStream& conn, std::optional<net::LineRead>& got) {
  // A limit of nothing: any byte at all ends the read.
  got = co_await conn.read_line(0);
}

}  // namespace

Result<AbHostCore::Guard> AbHostCore::lock_connection() {
  const auto deadline = clock::now() + settings_.lock_wait;
  for (;;) {
    if (auto guard = state_.try_lock_for(milliseconds(0))) {
      if (guard->poisoned()) return err(std::string(kPoisonedText));
      return std::move(*guard);
    }
    if (clock::now() >= deadline) return err(std::string(kBusyText));
    std::this_thread::sleep_for(settings_.lock_poll);
  }
}

AbHostCore::Waiting AbHostCore::waiting_on(net::LineStream& connection) {
  // A read that finds anything ends at once; the context runs only what is ready and never waits. A read
  // still waiting then is cancelled, which loses no byte.
  std::optional<net::LineRead> got;
  bool ended = false;
  boost::asio::cancellation_signal stop;
  io_->restart();
  const auto mark_ended = [&ended](std::exception_ptr) { ended = true; };
  boost::asio::co_spawn(*io_, read_one(connection, got), boost::asio::bind_cancellation_slot(stop.slot(), mark_ended));
  while (!ended && io_->poll() > 0) {}
  if (!ended) {
    stop.emit(boost::asio::cancellation_type::all);
    io_->restart();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ended && io_->run_one_until(limit) > 0) {}
  }
  if (!ended) {
    // A read that would not end leaves a connection nobody can trust.
    connection.close();
    io_->restart();
    while (!ended && io_->run_one() > 0) {}
    return Waiting::Closed;
  }
  if (!got) return Waiting::Nothing;
  return got->is_line() || got->is_too_long() ? Waiting::Input : Waiting::Closed;
}

Result<net::LineStream> AbHostCore::connect() {
  // Whatever stops the connect (refused, too slow, anything else), the companion is not there for us.
  const std::optional<net::Address4> address = net::Address4::parse(settings_.address);
  if (!address) return err(std::string(kNotRunningText));
  Result<net::LineStream> opened =
      rt::run_on_context(*io_, network_->connect({*address, settings_.port}, settings_.connect_timeout));
  if (!opened) return err(std::string(kNotRunningText));
  if (Status no_delay = opened->set_no_delay(true); !no_delay) {
    opened->close();
    return std::move(no_delay).error();
  }
  return opened;
}

Result<AbHostResponse> AbHostCore::exchange(Guard& guard, const json::Value& request) {
  CompanionConnection& c = *guard;
  // The protocol numbers nothing: a waiting line would be read as this request's reply, and every later reply
  // would answer the request before it. The companion is then no longer known either.
  if (c.connection) {
    const Waiting waiting = waiting_on(*c.connection);
    if (waiting == Waiting::Input) log::warn(kLogTarget, "Mixloft sent a line nobody asked for; reconnecting");
    if (waiting != Waiting::Nothing) {
      c.connection.reset();
      c.async_preparation.reset();
    }
  }
  if (!c.connection) {
    GW_TRY(net::LineStream opened, connect());
    c.connection.emplace(std::move(opened));
  }

  const bool long_wait = is_preparation(request) && !(c.async_preparation == true && marked_async(request));
  const auto timeout = long_wait ? settings_.preparation_reply_timeout : settings_.reply_timeout;
  GW_TRY(std::string reply,
         rt::run_on_context(*io_, send_and_read(*c.connection, json::write(request), settings_.send_timeout, timeout,
                                                settings_.max_reply_bytes)));

  auto parsed = AbHostResponse::deserialize(reply);
  if (!parsed) return err("invalid Mixloft response: " + parsed.error_text());
  if (is_command(request, "status")) {
    c.async_preparation = parsed->protocolVersion == 3 && has_async_preparation(parsed->capabilities);
  }
  return parsed;
}

Result<AbHostResponse> AbHostCore::request(Guard& guard, json::Value request) {
  auto first = exchange(guard, request);
  if (first) return first;
  const std::string* command = command_of(request);
  log::warn(kLogTarget, "Mixloft command {} failed: {}", command ? *command : "unknown", first.error_text());
  guard->connection.reset();
  guard->async_preparation.reset();
  if (!is_command(request, "status")) return first;

  auto second = exchange(guard, request);
  if (second) return second;
  guard->connection.reset();
  guard->async_preparation.reset();
  return err(first.error_text() + "; reconnect failed: " + second.error_text());
}

Result<AbHostResponse> AbHostCore::request_ok(Guard& guard, json::Value request) {
  GW_TRY(AbHostResponse reply, this->request(guard, std::move(request)));
  if (reply.ok) return reply;
  return err(reply.error.empty() ? std::string(kRejectedBankText) : reply.error);
}

PreparedOutcome AbHostCore::request_prepared(json::Value request, const StillCurrent& still_current) {
  using Superseded = PreparedOutcome::Superseded;
  const auto current = [&] { return !still_current || still_current(); };
  const bool preparation = is_preparation(request);
  const auto deadline = clock::now() + settings_.preparation_deadline;

  // The last reply is judged under the lock that took it: whoever takes the lock next knows the outcome is
  // decided, and work that stopped being current before then is never reported as done.
  const auto settle = [&](AbHostResponse& reply) -> PreparedOutcome {
    if (!current()) return {Superseded{}};
    if (reply.ok) return {std::move(reply)};
    if (!reply.error.empty()) return {err(std::move(reply.error))};
    return {err(std::string(kRejectedText))};
  };

  std::string identity;
  {
    auto guard = lock_connection();
    if (!guard) return {std::move(guard).error()};
    if (!current()) return {Superseded{}};
    if (preparation) {
      if (!(*guard)->async_preparation.has_value()) {
        auto probe = request_ok(*guard, json::Value{{"command", "status"}});
        if (!probe) return {std::move(probe).error()};
        if (!current()) return {Superseded{}};
      }
      if ((*guard)->async_preparation == true) request["async"] = true;
    }
    auto first = this->request(*guard, std::move(request));
    if (!first) return {std::move(first).error()};
    if (!first->pending) return settle(*first);
    identity = first->requestId;
  }

  if (identity.empty() || identity.size() > settings_.max_request_id_bytes) {
    return {err(std::string(kInvalidIdentityText))};
  }
  for (;;) {
    std::this_thread::sleep_for(settings_.poll_pause);
    auto guard = lock_connection();
    if (!guard) return {std::move(guard).error()};
    const bool superseded = !current();
    if (superseded || clock::now() >= deadline) {
      (void)this->request(*guard, json::Value{{"command", "cancelPreparation"}, {"requestId", identity}});
      if (superseded) return {Superseded{}};
      return {err(std::string(kPreparationTimedOutText))};
    }
    auto polled = this->request(*guard, json::Value{{"command", "preparationStatus"}, {"requestId", identity}});
    if (!polled) return {std::move(polled).error()};
    if (polled->ok && polled->requestId != identity) return {err(std::string(kIdentityChangedText))};
    if (!polled->pending) return settle(*polled);
  }
}

}  // namespace gw::ab_host

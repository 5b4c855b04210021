#include "ab_host/ab_host_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"

namespace gw::ab_host {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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

Error os_error(int code) { return err(os_error_text(code)); }

Result<Socket> connect_to(const CompanionSettings& s) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port);
  if (::inet_pton(AF_INET, s.address.c_str(), &addr.sin_addr) != 1) return err(std::string(kNotRunningText));

  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return err(std::string(kNotRunningText));
  // Whatever stops the connect (refused, too slow, anything else), the companion is not there for us.
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return err(std::string(kNotRunningText));
    const auto deadline = clock::now() + s.connect_timeout;
    for (;;) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - clock::now());
      if (left.count() <= 0) return err(std::string(kNotRunningText));
      pollfd p{sock.fd(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return err(std::string(kNotRunningText));
      break;
    }
    int failure = 0;
    socklen_t len = sizeof failure;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &failure, &len) != 0 || failure != 0) {
      return err(std::string(kNotRunningText));
    }
  }
  const int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  const auto send_us = std::chrono::duration_cast<std::chrono::microseconds>(s.send_timeout).count();
  timeval send_timeout{static_cast<time_t>(send_us / 1000000), static_cast<suseconds_t>(send_us % 1000000)};
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    return os_error(errno);
  }
  const int on = 1;
  if (::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return os_error(errno);
  return sock;
}

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return err("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// What waits on the kept connection before a request goes out.
enum class Waiting { Nothing, Input, Closed };

Waiting waiting_on(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Waiting::Nothing;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? Waiting::Input : Waiting::Closed;
}

Status set_receive_timeout(int fd, clock::Instant::duration remaining) {
  constexpr milliseconds::rep kMaxMs = std::numeric_limits<std::uint32_t>::max();
  const milliseconds::rep ms = std::min(std::chrono::ceil<milliseconds>(remaining).count(), kMaxMs);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  return {};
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

Result<AbHostResponse> AbHostCore::exchange(Guard& guard, const json::Value& request) {
  CompanionConnection& c = *guard;
  // The protocol numbers nothing: a waiting line would be read as this request's reply, and every later reply
  // would answer the request before it. The companion is then no longer known either.
  if (c.connection) {
    const Waiting waiting = waiting_on(c.connection.fd());
    if (waiting == Waiting::Input) log::warn(kLogTarget, "Mixloft sent a line nobody asked for; reconnecting");
    if (waiting != Waiting::Nothing) {
      c.connection.reset();
      c.async_preparation.reset();
    }
  }
  if (!c.connection) {
    GW_TRY(c.connection, connect_to(settings_));
  }
  const int fd = c.connection.fd();

  const bool long_wait = is_preparation(request) && !(c.async_preparation == true && marked_async(request));
  const auto timeout = long_wait ? settings_.preparation_reply_timeout : settings_.reply_timeout;

  std::string line = json::write(request);
  line += '\n';
  GW_TRY_STATUS(send_all(fd, line));
  const auto deadline = clock::now() + timeout;

  std::string reply;
  char chunk[4096];
  for (;;) {
    const auto remaining = deadline - clock::now();
    if (remaining <= clock::Instant::duration::zero()) return err(std::string(kTimedOutText));
    GW_TRY_STATUS(set_receive_timeout(fd, remaining));
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return err(std::string(kTimedOutText));
      if (e == ESHUTDOWN) return err(std::string(kClosedText));
      return err("could not read Mixloft response: " + os_error_text(e));
    }
    if (n == 0) return err(std::string(kClosedText));
    const std::string_view received(chunk, static_cast<size_t>(n));
    const size_t end = received.find('\n');
    // Whatever follows the line feed is dropped: each exchange starts with nothing buffered.
    reply.append(received.substr(0, end));
    if (reply.size() > settings_.max_reply_bytes) return err(std::string(kTooLargeText));
    if (end != std::string_view::npos) break;
  }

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

  AbHostResponse reply;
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
    reply = std::move(first).value();
  }

  const std::string identity = reply.requestId;
  if (reply.pending && (identity.empty() || identity.size() > settings_.max_request_id_bytes)) {
    return {err(std::string(kInvalidIdentityText))};
  }
  while (reply.pending) {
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
    reply = std::move(polled).value();
  }

  if (!current()) return {Superseded{}};
  if (reply.ok) return {std::move(reply)};
  if (!reply.error.empty()) return {err(std::move(reply.error))};
  return {err(std::string(kRejectedText))};
}

}  // namespace gw::ab_host

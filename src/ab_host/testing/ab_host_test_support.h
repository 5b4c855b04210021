#pragma once
// Test fixtures: the stand-in companion on an ephemeral loopback port, a core pointed at it over loopback or
// over an in-memory pair of streams, and a port where nothing answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ab_host/ab_host_core.h"
#include "base/files.h"
#include "base/log.h"
#include "net/testing/fake_network.h"
#include "standin.h"

namespace gw::ab_host::testing {

using companion::Fault;
using companion::FaultKind;
using companion::StandIn;
using companion::StandInConfig;

// Limits no loaded machine reaches while the stand-in answers at once; a test of one limit shortens that one.
inline CompanionSettings quick_settings(std::uint16_t port) {
  CompanionSettings s;
  s.port = port;
  s.reply_timeout = milliseconds(10000);
  s.preparation_reply_timeout = milliseconds(10000);
  s.lock_wait = milliseconds(10000);
  s.preparation_deadline = milliseconds(20000);
  s.poll_pause = milliseconds(2);
  return s;
}

// How a test's core reaches the stand-in.
enum class Transport { Loopback, InMemory };

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Loopback ? "Loopback" : "InMemory";
}
inline void PrintTo(Transport t, std::ostream* out) { *out << (t == Transport::Loopback ? "loopback" : "in memory"); }

// Connects to the stand-in `standin` holds at the time of the connect through an in-memory pair of streams;
// refused while it holds none, or a stopped one.
class StandInNetwork final : public net::TcpNetwork {
 public:
  explicit StandInNetwork(const std::unique_ptr<StandIn>& standin) : standin_(standin) {}

  rt::Task<Result<net::LineStream>> connect(net::Endpoint to, rt::Duration) override {
    auto [ours, theirs] = net::testing::byte_stream_pair({net::Address4::loopback(), 40001}, to);
    if (!standin_ || !standin_->serve(std::move(theirs))) co_return err(os_error_text(ECONNREFUSED));
    co_return net::LineStream(std::move(ours));
  }
  Result<std::unique_ptr<net::TcpListener>> listen(net::Endpoint) override {
    return err("the stand-in's network only connects");
  }

 private:
  const std::unique_ptr<StandIn>& standin_;
};

inline std::shared_ptr<AbHostCore> companion_core(const CompanionSettings& settings, Transport transport,
                                                  const std::unique_ptr<StandIn>& standin) {
  if (transport == Transport::Loopback) return std::make_shared<AbHostCore>(settings);
  return std::make_shared<AbHostCore>(settings,
                                      [&standin](rt::Executor) { return std::make_shared<StandInNetwork>(standin); });
}

// A loopback port bound but not listening: a connect is refused at once.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Log records while it lives, as "[target][LEVEL] message" lines.
class LogCapture {
 public:
  LogCapture()
      : folder_(std::filesystem::temp_directory_path() / ("gw-ab-host-log-" + std::to_string(::getpid()))),
        console_(std::tmpfile()) {
    EXPECT_TRUE(log::configure({.folder = folder_, .console = console_}).ok());
  }
  ~LogCapture() {
    log::reset();
    std::fclose(console_);
    std::filesystem::remove_all(folder_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Read through a descriptor of its own: moving the logger's own position back would make its next line
  // overwrite earlier ones.
  std::vector<std::string> lines() const {
    std::fflush(console_);
    std::ifstream in("/proc/self/fd/" + std::to_string(::fileno(console_)));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::size_t from = text.find("][app_lib", at) + 1;
      out.push_back(text.substr(from, end - from));
    }
    return out;
  }

 private:
  std::filesystem::path folder_;
  std::FILE* console_;
};

inline std::unique_ptr<StandIn> start_standin(StandInConfig config = {}) {
  auto started = StandIn::start(std::move(config));
  if (!started) ADD_FAILURE() << started.error_text();
  return started ? std::move(started).value() : nullptr;
}

// Runs each test over both transports.
class CompanionTest : public ::testing::TestWithParam<Transport> {
 protected:
  void TearDown() override {
    if (standin) EXPECT_EQ(standin->violations(), std::vector<std::string>{});
  }

  // One request under one hold of the lock.
  Result<AbHostResponse> request_json(json::Value r) {
    auto guard = core->lock_connection();
    if (!guard) return std::move(guard).error();
    return core->request(*guard, std::move(r));
  }
  Result<AbHostResponse> request(std::string_view text) { return request_json(json::Value::parse(text)); }

  std::optional<bool> async_flag() { return (*core->lock_connection())->async_preparation; }

  void fault(Fault f) { standin->add_fault(std::move(f)); }

  // A new core pointed at the stand-in, its quick settings changed by `adjust`.
  std::shared_ptr<AbHostCore> make_core(const std::function<void(CompanionSettings&)>& adjust = {}) {
    CompanionSettings settings = quick_settings(standin ? standin->port() : 0);
    if (adjust) adjust(settings);
    return companion_core(settings, GetParam(), standin);
  }

  std::unique_ptr<StandIn> standin = start_standin();
  std::shared_ptr<AbHostCore> core = make_core();
};

}  // namespace gw::ab_host::testing

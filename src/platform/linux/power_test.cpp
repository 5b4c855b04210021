/*
 * Exercises the power assertions through create() and release() alone, first with no bus to reach,
 * then against a private dbus-daemon. FakeLoginManager runs that daemon in a child process and
 * answers Inhibit on its own thread, keeping the read end of a pipe and handing the write end to
 * the caller. A release therefore shows as a hang-up on the read end. Its constructor returns once
 * the service can be called or its start has failed, so tests check address() first.
 */
#include "platform/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gw::platform {
namespace {

namespace fs = std::filesystem;

TEST(PowerErrorBuffer, IsCutToItsSize) {
  auto module = make_system_power_assertions({.bus_address = "unix:path=/nonexistent/bus"});
  // The array starts as 'x', so the zero found afterwards was written by create(): one byte has
  // room for the terminator alone.
  std::array<char, 1> one{'x'};
  EXPECT_EQ(module->create("", one.data(), one.size()), nullptr);
  EXPECT_EQ(one[0], '\0');

  std::array<char, 12> small{};
  EXPECT_EQ(module->create(nullptr, small.data(), small.size()), nullptr);
  EXPECT_STREQ(small.data(), "Power asser");

  EXPECT_EQ(module->create("", nullptr, 0), nullptr);  // no buffer: nothing written, still a failure
}

TEST(SystemPower, WithoutLoginManagerFailsWithItsText) {
  auto module = make_system_power_assertions({.bus_address = "unix:path=/nonexistent/bus"});
  std::array<char, 256> error{};
  EXPECT_EQ(module->create("Gigwarden: performance", error.data(), error.size()), nullptr);
  EXPECT_STREQ(error.data(), "Could not prevent idle system/display sleep");
  module->release(nullptr);
}

// A private message bus with a stand-in login manager that hands out pipe ends as inhibitors.
class FakeLoginManager {
 public:
  FakeLoginManager() {
    std::array<int, 2> out{};
    if (pipe(out.data()) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The daemon prints its address to descriptor 1, now the pipe's write end. If exec fails,
      // _exit ends the child without flushing the stdio buffers it inherited from the test
      // process.
      dup2(out[1], STDOUT_FILENO);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    // While the parent's copy stays open, a child that dies without printing gives no end of file,
    // and the read loop below would hang.
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    address_ = line;
    if (address_.empty()) return;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    // A call sent before the name is owned would find no such service; the predicate also covers a
    // notify that came first.
    ready_cv_.wait(lock, [this] { return ready_; });
  }

  ~FakeLoginManager() {
    // The thread is joined first, so that serve() closes its connection while the daemon still
    // runs and held_ can be read without the lock. The daemon goes last, and waitpid keeps it from
    // staying a zombie.
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) close(fd);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& address() const { return address_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // True when the inhibitor handed out by call `i` was closed by its holder. The bus library may
  // still hold a duplicate of it in a message its worker thread frees later, so a release is
  // awaited for `wait_ms`.
  bool released(std::size_t i, int wait_ms = 0) {
    // No events are asked for, since poll reports POLLHUP regardless; it comes once no write end
    // is open.
    pollfd p{};
    {
      std::lock_guard lock(mu_);
      p.fd = held_.at(i);
    }
    return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLHUP);
  }

 private:
  void serve() {
    GMainContext* ctx = g_main_context_new();
    // Calls to an object are dispatched in the context that was the thread's default when it was
    // registered, so this must precede the registration for the loop below to serve them.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    static const char* kXml =
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLoginManager::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    // The object is registered before the name is asked for, so whoever finds the name also finds
    // Inhibit behind it.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeLoginManager*>(self_ptr);
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    std::array<int, 2> p{};
    if (pipe(p.data()) != 0) return;
    GUnixFDList* list = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the write end
    {
      std::lock_guard lock(self->mu_);
      // Recorded before the reply goes out, so a test sees the entry as soon as create() succeeds.
      self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      self->held_.push_back(p[0]);
    }
    // The 0 is an index into the descriptor list, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  pid_t pid_ = -1;
  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> calls_;
  std::vector<int> held_;
};

TEST(SystemPower, HoldsLoginInhibitorAndLatencyRequestUntilReleased) {
  FakeLoginManager logind;
  ASSERT_FALSE(logind.address().empty()) << "dbus-daemon did not start";
  // The process id keeps parallel runs apart. The file starts with one byte, so the size of 4
  // below shows a four-byte write at its start; appended, it would be 5.
  const fs::path latency = fs::temp_directory_path() / ("gw-latency-" + std::to_string(getpid()));
  { std::ofstream(latency).put('\0'); }
  auto module = make_system_power_assertions({.bus_address = logind.address(), .cpu_latency_device = latency});

  std::array<char, 256> error{};
  StagePowerAssertion* a = module->create("Gigwarden: performance", error.data(), error.size());
  ASSERT_NE(a, nullptr) << error.data();
  EXPECT_STREQ(error.data(), "");
  EXPECT_EQ(logind.calls(), std::vector<std::string>{"idle:sleep|Gigwarden|Gigwarden: performance|block"});
  EXPECT_FALSE(logind.released(0));
  EXPECT_EQ(fs::file_size(latency), 4u);  // the 32-bit "no latency" request was written

  module->release(a);
  EXPECT_TRUE(logind.released(0, 10000));
  fs::remove(latency);
}

TEST(SystemPower, MissingLatencyDeviceStillHoldsTheInhibitor) {
  FakeLoginManager logind;
  ASSERT_FALSE(logind.address().empty());
  auto module = make_system_power_assertions(
      {.bus_address = logind.address(), .cpu_latency_device = "/nonexistent/cpu_dma_latency"});
  std::array<char, 256> error{};
  testing::internal::CaptureStderr();
  StagePowerAssertion* a = module->create("Gigwarden: performance", error.data(), error.size());
  // The 2 is ENOENT, the error for a path that does not exist. Reading the capture also ends it,
  // so this precedes the assertion that can leave the test.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Stage power throttling policy unavailable: 2\n");
  ASSERT_NE(a, nullptr);
  module->release(a);
  EXPECT_TRUE(logind.released(0, 10000));
}

}  // namespace
}  // namespace gw::platform

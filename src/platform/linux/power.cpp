/*
 * Keeps the machine awake and responsive during a stage session by holding two file descriptors:
 * an inhibitor from the login manager, obtained over D-Bus, and an open CPU latency device. The
 * inhibitor is required, so create fails without it; the latency request is optional, and its
 * failure is only logged to stderr. Every assertion that create returns must go back through
 * release, which closes what is held and frees it.
 */
#include "platform/power.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace gw::platform {
namespace {

constexpr const char* kNeedsReason = "Power assertion requires a reason";
constexpr const char* kNoMemory = "Could not allocate power assertion";
constexpr const char* kNoInhibitor = "Could not prevent idle system/display sleep";

// A descriptor of -1 means that part is not held. The flag is set only while latency_fd is open,
// so release can rely on it alone.
struct LinuxAssertion final : StagePowerAssertion {
  int inhibitor_fd = -1;  // closing it withdraws the idle/sleep inhibitor
  int latency_fd = -1;    // closing it withdraws the CPU latency request
  bool changed = false;   // the latency request is in force and must be withdrawn
};

// Gives null on any failure. The caller owns the result and must close and unreference it.
GDBusConnection* connect_bus(const SystemPowerSettings& s) {
  GError* error = nullptr;
  gchar* address = s.bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                                         : g_strdup(s.bus_address.c_str());
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  // Opens a private connection rather than the process-wide shared one, so closing it after the
  // call disturbs no other user of the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return bus;
}

// The inhibitor's file descriptor, or -1 when no login manager answers.
int take_inhibitor(const SystemPowerSettings& s, const char* reason) {
  GDBusConnection* bus = connect_bus(s);
  if (!bus) return -1;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", s.inhibit_what.c_str(), s.inhibit_who.c_str(), reason, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(s.call_timeout.count()), nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (reply) {
    // The reply carries an index into the descriptor list sent beside it, not a descriptor: with
    // one descriptor in the list only index 0 passes the check below.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
      fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate: ours to close
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // Dropping the list closes its own descriptors, but the duplicate in fd survives. The inhibitor
  // lasts as long as that duplicate, so the bus connection can go too.
  if (fds) g_object_unref(fds);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return fd;
}

class SystemPowerAssertions final : public PowerAssertions {
 public:
  explicit SystemPowerAssertions(SystemPowerSettings s) : settings_(std::move(s)) {}

  // The error text is emptied first, so it stays empty on success, even when the latency request
  // fails.
  StagePowerAssertion* create(const char* reason, char* error, std::size_t error_size) override {
    if (error && error_size != 0) error[0] = '\0';
    if (!reason || !*reason) {
      write_power_error(kNeedsReason, error, error_size);
      return nullptr;
    }
    auto* a = new (std::nothrow) LinuxAssertion();
    if (!a) {
      write_power_error(kNoMemory, error, error_size);
      return nullptr;
    }
    a->inhibitor_fd = take_inhibitor(settings_, reason);
    if (a->inhibitor_fd < 0) {
      delete a;
      write_power_error(kNoInhibitor, error, error_size);
      return nullptr;
    }

    // The latency request lasts as long as the device stays open with the value written.
    a->latency_fd = ::open(settings_.cpu_latency_device.c_str(), O_WRONLY | O_CLOEXEC);
    if (a->latency_fd < 0) {
      std::fprintf(stderr, "Stage power throttling policy unavailable: %lu\n", static_cast<unsigned long>(errno));
      return a;
    }
    const std::int32_t no_latency = 0;
    // The value goes out as four raw bytes, not as text; a shorter write counts as a refusal.
    if (::write(a->latency_fd, &no_latency, sizeof no_latency) == static_cast<ssize_t>(sizeof no_latency)) {
      a->changed = true;
    } else {
      std::fprintf(stderr, "Stage power throttling opt-out unavailable: %lu\n", static_cast<unsigned long>(errno));
      ::close(a->latency_fd);
      // Marks the descriptor as gone, since its number may soon belong to another file.
      a->latency_fd = -1;
    }
    return a;
  }

  void release(StagePowerAssertion* assertion) override {
    // The cast holds only for pointers made by create; null is accepted and ignored.
    auto* a = static_cast<LinuxAssertion*>(assertion);
    if (!a) return;
    if (a->changed && ::close(a->latency_fd) != 0)
      std::fprintf(stderr, "Could not restore stage power throttling: %lu\n", static_cast<unsigned long>(errno));
    if (a->inhibitor_fd >= 0) ::close(a->inhibitor_fd);
    delete a;
  }

 private:
  SystemPowerSettings settings_;
};

}  // namespace

void write_power_error(const char* text, char* error, std::size_t error_size) {
  if (!error || error_size == 0) return;
  // One byte is kept for the terminator, and the check above stops a size of 0 from wrapping
  // around. With a size of 8, "Power assertion requires a reason" is cut to the 7 characters
  // "Power a".
  const std::size_t n = std::min(std::strlen(text), error_size - 1);
  std::memcpy(error, text, n);
  error[n] = '\0';
}

std::unique_ptr<PowerAssertions> make_system_power_assertions(SystemPowerSettings settings) {
  return std::make_unique<SystemPowerAssertions>(std::move(settings));
}

}  // namespace gw::platform

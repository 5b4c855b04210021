#pragma once
// Keeps the computer awake and the process unthrottled while a performance runs.
//
// Linux: a logind idle/sleep inhibitor taken over the D-Bus system bus (held as a file descriptor, withdrawn
// by closing it), and a CPU latency request through the PM QoS device in place of the scheduler's
// power-saving throttling. Only the inhibitor is required; a latency request that cannot be made is told on
// standard error and the assertion still counts as held.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace gw::platform {

// What one assertion changed, so that releasing it restores exactly that.
class StagePowerAssertion {
 public:
  virtual ~StagePowerAssertion() = default;
};

class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;
  // A handle on success. On failure null, with the failure text written into `error` as NUL-terminated
  // text cut to `error_size` bytes (nothing is written without a buffer or with size 0).
  virtual StagePowerAssertion* create(const char* reason, char* error, std::size_t error_size) = 0;
  // Restores what `create` changed and frees the handle; null does nothing.
  virtual void release(StagePowerAssertion* assertion) = 0;
};

struct SystemPowerSettings {
  std::string bus_address;  // empty: the system bus
  std::chrono::milliseconds call_timeout{1000};
  std::string inhibit_what = "idle:sleep";
  std::string inhibit_who = "Gigwarden";
  std::string cpu_latency_device = "/dev/cpu_dma_latency";
};

std::unique_ptr<PowerAssertions> make_system_power_assertions(SystemPowerSettings settings = {});

// Writes `text` into `error` the way the assertion module reports failures.
void write_power_error(const char* text, char* error, std::size_t error_size);

}  // namespace gw::platform

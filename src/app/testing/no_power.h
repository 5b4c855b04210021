#pragma once
// A computer that grants no stage power, so the program's tests never touch the machine's own.

#include <cstddef>

#include "platform/power.h"

namespace gw::app::testing {

class NoPower final : public platform::PowerAssertions {
 public:
  platform::StagePowerAssertion* create(const char*, char* error, std::size_t size) override {
    platform::write_power_error("no power here", error, size);
    return nullptr;
  }
  void release(platform::StagePowerAssertion*) override {}
};

}  // namespace gw::app::testing

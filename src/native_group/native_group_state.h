#pragma once
// The bound group: its binding slots, transports, pending commands and confirmations.

namespace gw::native_group {

class NativeGroupState {
 public:
  NativeGroupState() = default;
  NativeGroupState(const NativeGroupState&) = delete;
  NativeGroupState& operator=(const NativeGroupState&) = delete;
};

}  // namespace gw::native_group

#pragma once
// The group start state: the start being agreed, the start committed and the cancelled-start log.

namespace gw::native_start {

class NativeStartState {
 public:
  NativeStartState() = default;
  NativeStartState(const NativeStartState&) = delete;
  NativeStartState& operator=(const NativeStartState&) = delete;
};

}  // namespace gw::native_start

#pragma once
// The open live sockets by the id the front end chose for each.

namespace gw::native_live_socket {

class NativeSocketState {
 public:
  NativeSocketState() = default;
  NativeSocketState(const NativeSocketState&) = delete;
  NativeSocketState& operator=(const NativeSocketState&) = delete;
};

}  // namespace gw::native_live_socket

#pragma once
// The machine's IPv4 interface addresses with their broadcast addresses, for the LAN discovery. Code takes
// an InterfaceLister from outside, so that tests decide which interfaces exist.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/address.h"

namespace gw::net {

struct InterfaceAddress {
  std::string name;
  Address4 address;
  std::optional<Address4> broadcast;  // when the system reports one

  bool operator==(const InterfaceAddress&) const = default;
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  // Every IPv4 address of every interface, in the order the system reports them (IPv6 left out); failure:
  // the system's text. It may block: run it on the blocking pool.
  virtual Result<std::vector<InterfaceAddress>> list() const = 0;
};

// The machine's interfaces (getifaddrs).
std::shared_ptr<const InterfaceLister> system_interfaces();

// A fixed list, or a failure, that a test sets.
class FakeInterfaces final : public InterfaceLister {
 public:
  explicit FakeInterfaces(std::vector<InterfaceAddress> list = {}) : list_(std::move(list)) {}
  Result<std::vector<InterfaceAddress>> list() const override;
  void set(std::vector<InterfaceAddress> list);
  void fail_with(std::string text);

 private:
  mutable std::mutex mutex_;
  std::vector<InterfaceAddress> list_;
  std::optional<std::string> failure_;
};

}  // namespace gw::net

/*
 * Supplies interface lists from two sources behind one interface: the system's, walked afresh on
 * each call, and a test's, kept under a mutex so that it can change while other threads list it.
 */
#include "net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "base/files.h"

namespace gw::net {

namespace {

Address4 address_of(const sockaddr* a) {
  // The caller must have checked for AF_INET, since the cast does not. ntohl turns network order
  // into the host order Address4 takes.
  return Address4(ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr));
}

class SystemInterfaces final : public InterfaceLister {
 public:
  Result<std::vector<InterfaceAddress>> list() const override {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return err(os_error_text(errno));
    std::vector<InterfaceAddress> found;
    for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
      // getifaddrs may give an entry without an address, so null is tested before the family is
      // read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      InterfaceAddress entry{.name = i->ifa_name ? i->ifa_name : "", .address = address_of(i->ifa_addr)};
      // The flag decides first, because on Linux this field shares its storage with a
      // point-to-point link's peer address.
      if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
        entry.broadcast = address_of(i->ifa_broadaddr);
      }
      found.push_back(std::move(entry));
    }
    ::freeifaddrs(all);
    return found;
  }
};

}  // namespace

std::shared_ptr<const InterfaceLister> system_interfaces() {
  static const auto lister = std::make_shared<const SystemInterfaces>();
  return lister;
}

Result<std::vector<InterfaceAddress>> FakeInterfaces::list() const {
  std::lock_guard l(mutex_);
  if (failure_) return err(*failure_);
  return list_;
}

void FakeInterfaces::set(std::vector<InterfaceAddress> list) {
  std::lock_guard l(mutex_);
  list_ = std::move(list);
  // Without this reset an earlier failure would still hide the new list.
  failure_.reset();
}

void FakeInterfaces::fail_with(std::string text) {
  std::lock_guard l(mutex_);
  failure_ = std::move(text);
}

}  // namespace gw::net

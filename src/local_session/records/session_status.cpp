/*
 * Turns a session status into ordered JSON and works out the addresses a master can be reached
 * under. Serializing fills an ordered object in a fixed sequence and ends with the transport,
 * which is copied recursively out of the sorted value type. Listing filters the machine's
 * interfaces, appends the port, then sorts and removes repeats. Neither path keeps state between
 * calls.
 */
#include "local_session/records/session_status.h"

#include <algorithm>
#include <cmath>

namespace gw::local_session {
namespace {

bool reachable(const net::Address4& a) {
  const auto b = a.bytes();
  if (a == net::Address4::any() || a.is_loopback()) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;
  return true;
}

// Keys keep their sorted order; number kinds and exact values are carried over.
json::OrderedValue ordered(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      json::OrderedValue out = json::OrderedValue::object();
      for (const auto& [key, member] : v.items()) out[key] = ordered(member);
      return out;
    }
    case json::Value::value_t::array: {
      json::OrderedValue out = json::OrderedValue::array();
      for (const auto& element : v) out.push_back(ordered(element));
      return out;
    }
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::boolean:
      return v.get<bool>();
    case json::Value::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case json::Value::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::Value::value_t::number_float:
      return v.get<double>();
    // Null has no case of its own and ends here, as does any kind not listed above.
    default:
      return nullptr;
  }
}

}  // namespace

void LocalSessionStatus::write_transport(json::OrderedValue& into) const { into["transport"] = ordered(transport); }

json::OrderedValue LocalSessionStatus::serialize() const {
  json::OrderedValue out = json::OrderedValue::object();
  out["operation"] = operation;
  out["connected"] = connected;
  out["code"] = code;
  out["master"] = master;
  out["problem"] = problem ? json::OrderedValue(*problem) : json::OrderedValue(nullptr);
  out["addresses"] = addresses;
  // JSON has no form for NaN or infinity, so the check comes before the number is stored.
  out["clockOffset"] = std::isfinite(clockOffset) ? json::OrderedValue(clockOffset) : json::OrderedValue(nullptr);
  out["nativeTime"] = nativeTime;
  write_transport(out);
  return out;
}

std::vector<std::string> list_lan_addresses(const net::InterfaceLister& interfaces, std::uint16_t port) {
  std::vector<std::string> out;
  auto listed = interfaces.list();
  if (!listed) return out;
  for (const auto& i : *listed) {
    if (reachable(i.address)) out.push_back(i.address.to_string() + ":" + std::to_string(port));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace gw::local_session

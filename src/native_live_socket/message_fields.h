#pragma once
// Lenient reads of the room's messages: a member that is missing or of another type reads as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace gw::native_live_socket {

// The message's "type" when it is an object with a text "type"; "" otherwise (matches no kind).
inline std::string kind_of(const json::Value& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("type");
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

inline const json::Value* member_of(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A 64-bit signed integer; floating-point numbers (4.0 included) and unsigned values above the signed
// range are none.
inline std::optional<std::int64_t> integer_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

inline bool is_true(const json::Value* v) { return v && v->is_boolean() && v->get<bool>(); }

}  // namespace gw::native_live_socket

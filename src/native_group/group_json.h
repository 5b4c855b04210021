#pragma once
// Lenient reads of group messages: a missing member counts as null, one of the wrong kind as absent.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "native_group/plan/group_fields.h"

namespace gw::native_group::detail {

inline const json::Value& null_value() {
  static const json::Value null;
  return null;
}

// The member, or null when `v` is no object or lacks it.
inline const json::Value& member_or_null(const json::Value& v, std::string_view key) {
  const json::Value* m = native_group_plan::member(v, key);
  return m ? *m : null_value();
}

inline std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = native_group_plan::member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A stored message or command's "command_id" when it is text.
inline std::optional<std::string> command_id_of(const json::Value& message) {
  return text_member(message, "command_id");
}

}  // namespace gw::native_group::detail

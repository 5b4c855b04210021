#pragma once
#include <string_view>

namespace gw::shell {

// The type a file is served with, by its extension (ASCII case ignored).
std::string_view content_type_for(std::string_view path);

}  // namespace gw::shell

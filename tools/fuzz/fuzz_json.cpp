// The strict JSON reader: any text either fails cleanly or gives a value that the writers put back into
// text reading as the same value. A text holding a NUL byte never reads: JSON has no place for one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const gw::json::ParseOptions options{.max_depth = 1u + data[0] % 160, .refuse_duplicate_keys = (data[0] & 1) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = gw::json::parse(text, options);
  if (!parsed.ok()) {
    if (parsed.error_text().empty()) std::abort();
    return 0;
  }
  if (text.find('\0') != std::string_view::npos) std::abort();
  for (const std::string& written : {gw::json::write(*parsed), gw::json::write_sorted(*parsed)}) {
    auto again = gw::json::parse(written, {.max_depth = 1000});
    if (!again.ok() || *again != *parsed) std::abort();
  }
  return 0;
}

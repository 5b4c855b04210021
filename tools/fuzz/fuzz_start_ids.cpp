// Start ids split into prefix and number, and a cancelled-start log and command filter driven by a
// stream of commands taken from the input: one per line, "command id|cancelled start|flags".

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "fuzz_check.h"
#include "native_group/plan/group_fields.h"
#include "native_group/start_log/cancelled_start_log.h"

using gw::json::Value;

namespace {

// Text that does not split is accepted as such. For one that does, the number is written out again
// and compared with the text after the colon, which also catches trailing characters and overflow.
void check_pair(std::string_view text) {
  auto pair = gw::native_group_plan::parse_key_value_pair(text);
  if (!pair) return;
  const auto& [prefix, number] = *pair;
  FUZZ_CHECK(!prefix.empty() && prefix.size() <= 64);
  FUZZ_CHECK(prefix.find(':') == std::string::npos);
  // The prefix has no colon, so the split is at the first one and the digits start right after it.
  // Leading zeros are dropped before comparing, but the last digit stays: "007" becomes "7" and
  // "000" becomes "0".
  std::string_view digits = text.substr(prefix.size() + 1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  FUZZ_CHECK(digits == std::to_string(number));
}

// Runs after every command, so a bound exceeded or an id stored twice is caught at the command
// that caused it.
void check_log(const gw::native_group::CancelledStartLog& log) {
  FUZZ_CHECK(log.prefixes().size() <= 32);
  FUZZ_CHECK(log.cancelled().size() <= 128);
  std::unordered_set<std::string> unique(log.cancelled().begin(), log.cancelled().end());
  FUZZ_CHECK(unique.size() == log.cancelled().size());
  for (const auto& p : log.prefixes()) FUZZ_CHECK(log.highest(p).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_pair(text);

  // One filter lives through all lines, so later commands meet the ids, cancelled starts and
  // waiting state left by earlier ones.
  gw::native_group::TransportCommandFilter filter;
  std::size_t start = 0;
  // With <= an empty input still gives one empty command, as does the end of a text that closes
  // with a line break. The last line sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;

    const std::size_t bar1 = line.find('|');
    // Without a bar, bar1 is npos and substr takes the whole line as the id.
    const std::string_view id = line.substr(0, bar1);
    std::string_view cancelled, flags;
    if (bar1 != std::string_view::npos) {
      const std::string_view rest = line.substr(bar1 + 1);
      const std::size_t bar2 = rest.find('|');
      // "r:5|r:4|ps" gives id "r:5", cancelled "r:4" and flags "ps". Any further bars stay in the
      // flags, where they have no effect.
      cancelled = rest.substr(0, bar2);
      if (bar2 != std::string_view::npos) flags = rest.substr(bar2 + 1);
    }
    check_pair(id);
    check_pair(cancelled);

    // The flag w makes the action a plain string, so playing and cancelledStart are then left out.
    Value action = flags.find('w') != std::string_view::npos ? Value("stop") : Value::object();
    if (action.is_object()) {
      action["playing"] = flags.find('p') != std::string_view::npos;
      if (!cancelled.empty()) action["cancelledStart"] = std::string(cancelled);
    }
    Value message{{"command_id", std::string(id)}, {"action", action}};
    if (flags.find('s') != std::string_view::npos) message["snapshot"] = true;
    // Set before accept, so that an accepted command must be seen to end the waiting.
    if (flags.find('l') != std::string_view::npos) filter.waiting = true;

    const bool accepted = filter.accept(message);
    // A refused command is held only to the size and log checks below; its effect on the filter is
    // not compared.
    if (accepted) {
      FUZZ_CHECK(!filter.waiting);
      FUZZ_CHECK(filter.fence.current() == std::string(id));
      FUZZ_CHECK(!filter.seen.empty() && filter.seen.back() == id);
    }
    FUZZ_CHECK(filter.seen.size() <= 256);
    check_log(filter.fence);
  }
  return 0;
}

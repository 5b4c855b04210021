// Every record reader outside the audio engine, on arbitrary JSON: the first byte picks the reader (and
// whether repeated keys are refused, as for wire texts); a reader either reads or fails with a text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ab_host/records/ab_records.h"
#include "base/json.h"
#include "local_session/records/transport_records.h"
#include "midi/midi_message.h"
#include "native_group/records/group_records.h"

namespace {

template <class T>
void read_as(const gw::json::Value& v) {
  auto r = gw::json::read<T>(v);
  if (!r.ok() && r.error_text().empty()) std::abort();
}

using Reader = void (*)(const gw::json::Value&);

constexpr Reader kReaders[] = {
    read_as<gw::ab_host::AbHostTarget>,
    read_as<gw::ab_host::AbHostBankSlot>,
    read_as<gw::ab_host::AbControl>,
    read_as<gw::ab_host::AbBankSlot>,
    read_as<std::vector<gw::ab_host::AbBankSlot>>,
    read_as<gw::local_session::TransportAction>,
    read_as<gw::local_session::TransportState>,
    [](const gw::json::Value& v) { (void)gw::local_session::TransportAction::deserialize_unit(v); },
    read_as<gw::midi::MidiOutputMessage>,
    read_as<std::vector<gw::midi::MidiOutputMessage>>,
    read_as<gw::native_group::GroupQueueEntry>,
    read_as<gw::native_group::GroupQueuePlan>,
    read_as<gw::native_group::QueueReadyFor>,
    read_as<std::vector<gw::native_group::Resource>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kCount = sizeof kReaders / sizeof kReaders[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = gw::json::parse(text, {.refuse_duplicate_keys = data[0] >= 128});
  if (parsed.ok()) kReaders[data[0] % kCount](*parsed);
  return 0;
}

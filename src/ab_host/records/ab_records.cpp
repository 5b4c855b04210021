#include "ab_host/records/ab_records.h"

namespace gw::ab_host {

Result<AbHostTarget> AbHostTarget::deserialize(const json::Value& v) { return json::read<AbHostTarget>(v); }
Result<AbHostBankSlot> AbHostBankSlot::deserialize(const json::Value& v) { return json::read<AbHostBankSlot>(v); }
Result<AbControl> AbControl::deserialize(const json::Value& v) { return json::read<AbControl>(v); }
Result<AbBankSlot> AbBankSlot::deserialize(const json::Value& v) { return json::read<AbBankSlot>(v); }

}  // namespace gw::ab_host

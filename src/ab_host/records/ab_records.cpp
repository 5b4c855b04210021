/*
 * Converts between the companion's JSON and the records used in the program. Incoming values are
 * read into records by json::read, with a whole reply line parsed first; outgoing replies are
 * written field by field for the front end, with nested targets and bank slots handled by helpers.
 * Because the writing side is spelled out by hand, a field added to a record does not reach the
 * front end until it is added here too.
 */
#include "ab_host/records/ab_records.h"

#include <algorithm>

namespace gw::ab_host {

Result<AbHostTarget> AbHostTarget::deserialize(const json::Value& v) { return json::read<AbHostTarget>(v); }
Result<AbHostBankSlot> AbHostBankSlot::deserialize(const json::Value& v) { return json::read<AbHostBankSlot>(v); }
Result<AbControl> AbControl::deserialize(const json::Value& v) { return json::read<AbControl>(v); }
Result<AbBankSlot> AbBankSlot::deserialize(const json::Value& v) { return json::read<AbBankSlot>(v); }

Result<AbHostResponse> AbHostResponse::deserialize(std::string_view line) {
  // Duplicates have to be refused while parsing: in the parsed object a key has one value, and the
  // conflict could no longer be seen.
  auto value = json::parse(line, {.refuse_duplicate_keys = true});
  // A line that does not parse returns the parser's error before any field is read.
  if (!value) return std::move(value).error();
  return json::read<AbHostResponse>(*value);
}

bool AbHostResponse::has_capability(std::string_view name) const {
  // Names must match exactly, including case; an empty list has no capability.
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) { return c == name; });
}

namespace {

json::OrderedValue to_front_end(const AbHostTarget& t) {
  // Keys are set one by one on an ordered value, so moving a line can change the order in the
  // output.
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["midiPort"] = t.midiPort;
  o["ready"] = t.ready;
  o["pluginsReady"] = t.pluginsReady;
  o["active"] = t.active;
  o["activeSlot"] = t.activeSlot;
  return o;
}

json::OrderedValue to_front_end(const AbHostBankSlot& s) {
  json::OrderedValue o = json::OrderedValue::object();
  o["slot"] = s.slot;
  o["ready"] = s.ready;
  o["targetId"] = s.targetId;
  o["program"] = s.program;
  o["rack"] = s.rack;
  o["physicalSlot"] = s.physicalSlot;
  return o;
}

// Converts each item with the overload for its type; an empty vector gives an empty array, not
// null. Both overloads must stay above this template: they are in an unnamed namespace, which
// argument-dependent lookup does not search when the template is instantiated.
template <class T>
json::OrderedValue list(const std::vector<T>& items) {
  json::OrderedValue a = json::OrderedValue::array();
  for (const T& item : items) a.push_back(to_front_end(item));
  return a;
}

}  // namespace

json::OrderedValue to_front_end(const AbHostResponse& r) {
  json::OrderedValue o = json::OrderedValue::object();
  o["ok"] = r.ok;
  o["protocolVersion"] = r.protocolVersion;
  o["hostVersion"] = r.hostVersion;
  o["settingsSaveError"] = r.settingsSaveError;
  o["fullStatePending"] = r.fullStatePending;
  o["parameterRecoveryRejected"] = r.parameterRecoveryRejected;
  o["capabilities"] = r.capabilities;
  o["crossfadeMs"] = r.crossfadeMs;
  o["bankCrossfadeMs"] = r.bankCrossfadeMs;
  o["maximumTailSeconds"] = r.maximumTailSeconds;
  o["instanceId"] = r.instanceId;
  o["ready"] = r.ready;
  o["pluginsReady"] = r.pluginsReady;
  o["audioReady"] = r.audioReady;
  o["sampleRate"] = r.sampleRate;
  o["blockSize"] = r.blockSize;
  o["audioBridgeActive"] = r.audioBridgeActive;
  o["audioBridgePlaying"] = r.audioBridgePlaying;
  o["audioBridgeFill"] = r.audioBridgeFill;
  o["audioBridgeUnderruns"] = r.audioBridgeUnderruns;
  o["prepared"] = r.prepared;
  o["pending"] = r.pending;
  o["requestId"] = r.requestId;
  o["activated"] = r.activated;
  o["generation"] = r.generation;
  o["bankReady"] = r.bankReady;
  o["bankId"] = r.bankId;
  o["bankLease"] = r.bankLease;
  o["bankRevision"] = r.bankRevision;
  o["stagedBankReady"] = r.stagedBankReady;
  o["stagedBankId"] = r.stagedBankId;
  o["stagedBankLease"] = r.stagedBankLease;
  o["stagedBankRevision"] = r.stagedBankRevision;
  o["retryable"] = r.retryable;
  o["activeBankSlot"] = r.activeBankSlot;
  // This and the targets below are lists of records, so they go through the helper; the other
  // fields are assigned directly.
  o["bankSlots"] = list(r.bankSlots);
  o["activeSlot"] = r.activeSlot;
  o["inactiveSlot"] = r.inactiveSlot;
  o["programA"] = r.programA;
  o["programB"] = r.programB;
  o["targetId"] = r.targetId;
  o["targets"] = list(r.targets);
  o["error"] = r.error;
  return o;
}

json::Value controls_to_json(const std::vector<AbControl>& controls) {
  // Starts as an array, so that no controls become [] instead of null.
  json::Value a = json::Value::array();
  // The two pairs in braces form an object: controller 7 with value 100 becomes
  // {"cc":7,"value":100}. The order of the controls is kept.
  for (const AbControl& c : controls) a.push_back(json::Value{{"cc", c.cc}, {"value", c.value}});
  return a;
}

}  // namespace gw::ab_host

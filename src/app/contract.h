#pragma once
// The command contract that the front end is checked against: every command's name and JSON argument
// keys in reading order ("?" after an optional one), and every event name. scripts/update-contract
// writes it to web/src/lib/core/contract.json in the front end's own JSON layout.

#include <string>
#include <vector>

#include "app/dispatch.h"
#include "base/json.h"

namespace gw::app {

// {"commands": [{"name", "args"}...] sorted by name, "events": [...] sorted}.
json::OrderedValue command_contract(const std::vector<CommandRow>& table = command_table());

// As JSON.stringify(contract, null, 2) writes it, with a final newline.
std::string contract_text(const json::OrderedValue& contract);

// One line for each command or event that only one side has or whose arguments differ; empty when the
// two agree.
std::vector<std::string> contract_differences(const json::Value& file, const json::Value& table);

}  // namespace gw::app

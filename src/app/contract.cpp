/*
 * Builds the command contract from the command table and the event list, writes it as text, and
 * compares a stored contract with a fresh one. Both sides of a comparison are first read into
 * sorted maps and sets, so only content counts there, not order or layout.
 */
#include "app/contract.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/events.h"

namespace gw::app {

json::OrderedValue command_contract(const std::vector<CommandRow>& table) {
  // Sorts pointers, so the caller's table keeps its order and no row is copied.
  std::vector<const CommandRow*> rows;
  for (const auto& row : table) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](const CommandRow* a, const CommandRow* b) { return a->name < b->name; });

  json::OrderedValue commands = json::OrderedValue::array();
  for (const CommandRow* row : rows) {
    json::OrderedValue args = json::OrderedValue::array();
    // An optional key gets a question mark, so label becomes "label?"; making an argument optional
    // therefore changes the contract.
    for (const ArgKey& a : row->args) args.push_back(std::string(a.key) + (a.optional ? "?" : ""));
    json::OrderedValue entry = json::OrderedValue::object();
    // The ordered value keeps insertion order, so name must be set before args to be written
    // first.
    entry["name"] = std::string(row->name);
    entry["args"] = std::move(args);
    commands.push_back(std::move(entry));
  }
  std::vector<std::string> names(events::kAll.begin(), events::kAll.end());
  std::sort(names.begin(), names.end());

  json::OrderedValue contract = json::OrderedValue::object();
  contract["commands"] = std::move(commands);
  contract["events"] = names;
  return contract;
}

std::string contract_text(const json::OrderedValue& contract) { return contract.dump(2) + "\n"; }

namespace {

// Command name to its argument list, or nothing when the value is not a contract.
std::optional<std::map<std::string, json::Value>> commands_of(const json::Value& contract) {
  if (!contract.is_object() || !contract.contains("commands") || !contract["commands"].is_array()) return std::nullopt;
  std::map<std::string, json::Value> out;
  for (const auto& c : contract["commands"]) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) return std::nullopt;
    // A command without args counts as taking none, and a name listed twice keeps its last entry.
    out[c["name"].get<std::string>()] = c.value("args", json::Value::array());
  }
  return out;
}

std::optional<std::set<std::string>> events_of(const json::Value& contract) {
  if (!contract.is_object() || !contract.contains("events") || !contract["events"].is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& e : contract["events"]) {
    if (!e.is_string()) return std::nullopt;
    out.insert(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> contract_differences(const json::Value& file, const json::Value& table) {
  auto file_commands = commands_of(file);
  auto file_events = events_of(file);
  if (!file_commands || !file_events) return {"the file is not a contract: {\"commands\": [...], \"events\": [...]}"};
  // The table side must be a valid contract: value() throws if it is not, while a bad file is
  // reported as a difference above.
  const auto table_commands = commands_of(table).value();
  const auto table_events = events_of(table).value();

  std::vector<std::string> out;
  // Differences come out as commands of the core, commands only in the file, events only in the
  // core, then events only in the file, each group sorted by name. Arguments compare as arrays, so
  // a changed order or a lost question mark counts.
  for (const auto& [name, args] : table_commands) {
    auto it = file_commands->find(name);
    if (it == file_commands->end())
      out.push_back("command " + name + " is in the core but not in the file");
    else if (it->second != args)
      out.push_back("command " + name + " reads " + args.dump() + " in the core but " + it->second.dump() +
                    " in the file");
  }
  for (const auto& [name, args] : *file_commands)
    if (!table_commands.contains(name)) out.push_back("command " + name + " is in the file but not in the core");
  for (const auto& e : table_events)
    if (!file_events->contains(e)) out.push_back("event " + e + " is in the core but not in the file");
  for (const auto& e : *file_events)
    if (!table_events.contains(e)) out.push_back("event " + e + " is in the file but not in the core");
  return out;
}

}  // namespace gw::app

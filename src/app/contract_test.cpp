/*
 * Checks the contract in three steps: the exact text built from a small table, the differences
 * reported between two hand-written contracts, and the front end's stored file against the real
 * command table. The last one fails whenever a command, an argument or an event changes without
 * the file being written again.
 */
#include "app/contract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace gw::app {
namespace {

// Serves only as a state type for a row; no instance is made, since the handlers are never called.
struct ContractProbe {};

TEST(CommandContract, ListsArgumentKeysInReadingOrderWithoutSuppliedValues) {
  // The rows are out of order on purpose, to show the sorting. Services, state and the app handle
  // are supplied by the core and leave no key, while the channel does, because the caller passes
  // it. The events come from the global event list and not from this table, so a new event must be
  // added to the expected text.
  const std::vector<CommandRow> table = {
      run_task(
          "upload",
          [](std::shared_ptr<const CommandServices>, std::string, shell::Channel) -> rt::Task<Reply> {
            co_return null_reply();
          },
          services, arg<std::string>("path"), channel("onProgress")),
      run_sync(
          "b_probe",
          [](std::shared_ptr<ContractProbe>, AppHandle, double, std::optional<std::string>) -> Reply {
            return null_reply();
          },
          state<ContractProbe>(), app_handle, arg<double>("x"), arg<std::optional<std::string>>("label")),
      run_sync("a_plain", []() -> Reply { return null_reply(); }),
  };
  // Sorted by name in byte order; the layout of the front end's JSON.stringify(value, null, 2).
  EXPECT_EQ(contract_text(command_contract(table)), R"({
  "commands": [
    {
      "name": "a_plain",
      "args": []
    },
    {
      "name": "b_probe",
      "args": [
        "x",
        "label?"
      ]
    },
    {
      "name": "upload",
      "args": [
        "path",
        "onProgress"
      ]
    }
  ],
  "events": [
    "local-session-event",
    "midi-input-message",
    "native-live-socket",
    "stage-power-problem"
  ]
}
)");
}

TEST(CommandContract, NamesWhatOnlyOneSideHas) {
  const json::Value table = json::Value::parse(R"({"commands": [{"name": "a", "args": ["x", "y?"]},
      {"name": "b", "args": []}], "events": ["e1", "e2"]})");
  struct Case {
    const char* file;
    std::vector<std::string> differences;
  };
  // Besides equal contracts, the cases cover a command missing on either side, an argument that
  // lost its question mark, events that differ both ways, and a file with the wrong shape, which
  // gives one line and no further comparison.
  const Case cases[] = {
      {R"({"commands": [{"name": "a", "args": ["x", "y?"]}, {"name": "b", "args": []}], "events": ["e1", "e2"]})", {}},
      {R"({"commands": [{"name": "a", "args": ["x", "y?"]}], "events": ["e1", "e2"]})",
       {"command b is in the core but not in the file"}},
      {R"({"commands": [{"name": "a", "args": ["x", "y?"]}, {"name": "b", "args": []}, {"name": "c", "args": []}],
          "events": ["e1", "e2"]})",
       {"command c is in the file but not in the core"}},
      {R"({"commands": [{"name": "a", "args": ["x", "y"]}, {"name": "b", "args": []}], "events": ["e2", "e3"]})",
       {R"(command a reads ["x","y?"] in the core but ["x","y"] in the file)",
        "event e1 is in the core but not in the file", "event e3 is in the file but not in the core"}},
      {R"({"commands": {}})", {R"(the file is not a contract: {"commands": [...], "events": [...]})"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contract_differences(json::Value::parse(c.file), table), c.differences) << c.file;
}

// The front end's copy is generated from the table; this fails when either side gains or loses a command.
TEST(CommandContract, TheFrontEndsFileMatchesTheTable) {
  const std::string expected = contract_text(command_contract());
  std::ifstream in(GW_CONTRACT_FILE);
  ASSERT_TRUE(in) << GW_CONTRACT_FILE << " is missing; run scripts/update-contract";
  std::stringstream text;
  text << in.rdbuf();
  // Parsing with exceptions off turns broken JSON into a discarded value, which is then reported
  // as not being a contract instead of ending the test with a parse error.
  const auto file = json::Value::parse(text.str(), nullptr, false);
  const auto differences = contract_differences(file, json::Value::parse(expected));
  std::string listed;
  for (const auto& d : differences) listed += "\n  " + d;
  EXPECT_TRUE(differences.empty()) << GW_CONTRACT_FILE << " differs from the command table; run scripts/update-contract"
                                   << listed;
  // The comparison above ignores order and layout, so the text is checked byte for byte as well; a
  // file with the right content but other indentation, or without its final newline, fails here.
  EXPECT_EQ(text.str(), expected) << GW_CONTRACT_FILE << " is not as scripts/update-contract writes it";
}

}  // namespace
}  // namespace gw::app

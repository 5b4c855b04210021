/*
 * Drives the bind and unbind commands by name through a dispatcher, so argument decoding, the
 * handler and the group state are tested together. The rig supplies the group and an engine, and
 * one plan supplies both the loaded set list and the arguments sent. The refusals run first, while
 * no transport is attached; after that the same arguments bind.
 */
#include "app/commands/native_group_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "app/commands/invoke_for_test.h"
#include "native_group/testing/group_rig.h"
#include "native_group/transports.h"

namespace gw::app::commands {
namespace {

using json::Value;
using native_group::testing::click_songs;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;

// The set list and the queue and songs in the bind arguments come from this one plan, so they
// agree unless a case changes them.
const native_group::GroupQueuePlan kPlan = make_plan({entry("a", 2), entry("b", 2)}, true, "p");

class NativeGroupCommands : public ::testing::Test {
 protected:
  NativeGroupCommands() {
    auto states = std::make_shared<StateRegistry>();
    states->manage(rig.group);
    dispatcher = std::make_unique<Dispatcher>(AppHandle(states, nullptr), std::make_shared<CommandServices>());
  }
  shell::Answer invoke(const std::string& name, Value args) {
    return invoke_and_wait(*dispatcher, name, std::move(args));
  }
  Value bind_args(std::uint64_t generation) {
    return Value{
        {"code", "ROOM"}, {"queue", to_json(kPlan)}, {"songs", click_songs(kPlan)}, {"generation", generation}};
  }

  // Declared before the dispatcher, so the rig is built first and outlives it.
  native_group::testing::GroupRig rig;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(NativeGroupCommands, BindAndUnbindAnswerThroughTheDispatcher) {
  auto generation = rig.load_setlist(kPlan);
  ASSERT_TRUE(generation.ok()) << generation.error_text();
  const std::string args_error = "invalid args `songs` for command `native_group_bind`: ";
  struct Case {
    std::string name;
    Value args;
    shell::Answer answer;
  };
  // Each bad case starts from arguments that would bind and spoils one member, so the answer can
  // only come from that member.
  Value songs_object = bind_args(*generation);
  songs_object["songs"] = Value::object();
  Value no_songs = bind_args(*generation);
  // An empty list decodes as a sequence, so this refusal comes from the bind itself and not from
  // the argument reader.
  no_songs["songs"] = Value::array();
  Value bad_catalog = bind_args(*generation);
  bad_catalog["catalog"] = {{{"trackId", "a"}}};
  const Case cases[] = {
      {"songs given as an object", songs_object, {false, args_error + "invalid type: map, expected a sequence"}},
      {"no songs", no_songs, {false, "empty resource plan"}},
      {"a catalogue record without its members",
       bad_catalog,
       {false, "invalid args `catalog` for command `native_group_bind`: missing field `occurrence`"}},
      {"no transport carries the code", bind_args(*generation), {false, "native group connection is no longer active"}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("native_group_bind", c.args), c.answer) << c.name;

  // Attached only now, because the last refusal above needs ROOM to have no transport.
  native_group::attach_transport(*rig.group, "lan", "7", "ROOM");
  // Without a catalogue, with null and with an empty one alike.
  Value null_catalog = bind_args(*generation);
  null_catalog["catalog"] = nullptr;
  Value empty_catalog = bind_args(*generation);
  empty_catalog["catalog"] = Value::array();
  // The binds follow each other with no unbind between them, so binding again over an existing
  // binding must succeed too.
  for (const Value& args : {bind_args(*generation), null_catalog, empty_catalog}) {
    EXPECT_EQ(invoke("native_group_bind", args), (shell::Answer{true, "null"})) << args.dump();
  }
  EXPECT_EQ(rig.group->snapshot().binding->prepared_generation, *generation);

  EXPECT_EQ(invoke("native_group_unbind", Value::object()), (shell::Answer{true, "null"}));
  EXPECT_FALSE(rig.group->snapshot().binding);
  EXPECT_TRUE(rig.engine->run("status")->at("planId").is_null());  // the engine's set list was ended
  // Unbinding with nothing bound is a success, not an error.
  EXPECT_EQ(invoke("native_group_unbind", Value::object()), (shell::Answer{true, "null"}));
}

}  // namespace
}  // namespace gw::app::commands

#include "ab_host/records/ab_records.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::ab_host {
namespace {

std::string b(bool v) { return v ? "T" : "F"; }
std::string n(std::uint8_t v) { return std::to_string(v); }

std::string show(const AbHostTarget& t) {
  return t.id + "|" + t.name + "|" + t.midiPort + "|" + b(t.ready) + b(t.pluginsReady) + b(t.active) + "|" +
         t.activeSlot;
}
std::string show(const AbHostBankSlot& s) {
  return n(s.slot) + "|" + b(s.ready) + "|" + s.targetId + "|" + n(s.program) + "|" + n(s.rack) + "|" + s.physicalSlot;
}
std::string show(const AbControl& c) { return n(c.cc) + "=" + n(c.value); }
std::string show(const AbBankSlot& s) {
  std::string out = n(s.slot) + "|" + s.targetId + "|" + n(s.program) + "|";
  for (const auto& c : s.ccs) out += show(c) + ",";
  return out;
}

struct Case {
  const char* text;
  const char* expect;
};

template <class T>
void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = json::parse_as<T>(c.text);
    EXPECT_EQ(r ? "= " + show(*r) : r.error_text(), c.expect) << c.text;
  }
}

TEST(AbHostTarget, Read) {
  check<AbHostTarget>({
      {R"({"id":"t1"})", "= t1|||FFF|"},
      {R"({"activeSlot":"A","active":true,"pluginsReady":true,"ready":true,"midiPort":"p","name":"N","id":"t",
           "extra":[1]})",
       "= t|N|p|TTT|A"},
      {R"(["t","N"])", "= t|N||FFF|"},
      {R"(["t","N","p",true,false,true,"A"])", "= t|N|p|TFT|A"},
      {R"({"name":"N"})", "missing field `id`"},
      {"[]", "invalid length 0, expected struct AbHostTarget with 7 elements"},
      {R"(["t","N","p",true,false,true,"A",1])", "invalid length 8, expected fewer elements in array"},
      {R"({"id":"t","name":null})", "invalid type: null, expected a string"},
      {R"({"id":"t","ready":1})", "invalid type: integer `1`, expected a boolean"},
      {"null", "invalid type: null, expected struct AbHostTarget"},
  });
}

TEST(AbHostBankSlot, Read) {
  check<AbHostBankSlot>({
      {R"({"slot":2})", "= 2|F||0|0|"},
      {R"({"slot":255,"ready":true,"targetId":"t","program":128,"rack":3,"physicalSlot":"B2"})", "= 255|T|t|128|3|B2"},
      {"[1,true]", "= 1|T||0|0|"},
      {"[]", "invalid length 0, expected struct AbHostBankSlot with 6 elements"},
      {R"([1,true,"t",1,2,"x",0])", "invalid length 7, expected fewer elements in array"},
      {R"({"ready":true})", "missing field `slot`"},
      {R"({"slot":1,"rack":"3"})", R"(invalid type: string "3", expected u8)"},
      {R"({"slot":1,"physicalSlot":4})", "invalid type: integer `4`, expected a string"},
      {R"({"slot":256})", "invalid value: integer `256`, expected u8"},
  });
}

TEST(AbBankSlot, Read) {
  check<AbBankSlot>({
      {R"({"slot":0,"targetId":"t","program":1})", "= 0|t|1|"},
      {R"([0,"t",1])", "= 0|t|1|"},
      {R"({"slot":3,"targetId":"","program":255,"ccs":[{"cc":7,"value":1},[7,2]],"x":null})", "= 3||255|7=1,7=2,"},
      {R"({"slot":0,"targetId":"t"})", "missing field `program`"},
      {R"([0,"t"])", "invalid length 2, expected struct AbBankSlot with 4 elements"},
      {R"([0,"t",1,[],5])", "invalid length 5, expected fewer elements in array"},
      {R"({"slot":0,"targetId":"t","program":null})", "invalid type: null, expected u8"},
      {R"({"slot":0,"targetId":"t","program":1,"ccs":null})", "invalid type: null, expected a sequence"},
      {R"({"slot":0,"targetId":7,"program":1})", "invalid type: integer `7`, expected a string"},
      {R"({"slot":0.0,"targetId":"t","program":1})", "invalid type: floating point `0.0`, expected u8"},
      {R"({"slot":-1,"targetId":"t","program":1})", "invalid value: integer `-1`, expected u8"},
      {R"({"slot":0,"targetId":"t","program":1,"ccs":[{"cc":1}]})", "missing field `value`"},
  });
}

TEST(AbControl, Read) {
  check<AbControl>({
      {R"({"value":0,"cc":128,"other":"x"})", "= 128=0"},
      {"[1,2]", "= 1=2"},
      {R"({"cc":1})", "missing field `value`"},
      {"[1]", "invalid length 1, expected struct AbControl with 2 elements"},
      {"[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {R"({"cc":1,"value":2.5})", "invalid type: floating point `2.5`, expected u8"},
      {R"("cc")", R"(invalid type: string "cc", expected struct AbControl)"},
  });
  // Controls keep their list order, repeats included.
  auto list = json::parse_as<std::vector<AbControl>>(R"([[7,1],[7,2]])");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].value, 2);
}

}  // namespace
}  // namespace gw::ab_host

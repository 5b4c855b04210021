/*
 * Checks the wire form of client messages in both directions: a table of lines that must read as a
 * given message, a table of lines that must be refused, and the exact text the writers give.
 * Expected messages are compared as whole values, and nested() makes lines that sit at the depth
 * limit or one past it. The tables hold the reader to being lenient about member order, outer
 * blanks and unknown members, but strict about kinds, number forms and repeated known members.
 */
#include "local_session/wire/client_message.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::local_session {
namespace {

using Hello = ClientMessage::Hello;
using Ready = ClientMessage::Ready;

// The three numbers go in the order lan, start, failure. A 0 matches a member the line left out,
// so a line with only a code and a name compares equal to hello("1", "A", 0, 0, 0).
ClientMessage hello(std::string code, std::string name, std::uint64_t lan, std::uint8_t start, std::uint8_t failure) {
  return {Hello{std::move(code), std::move(name), lan, start, failure}};
}

// `depth` must be at least 2: at 1 the member "x" would have no value, and at 0 the unsigned
// subtraction would wrap. For 3 the member is [[]], so the object and two arrays make three
// levels.
std::string nested(std::size_t depth) {
  // An object holding `depth - 1` nested arrays as an ignored member: `depth` levels in all.
  return R"({"type":"ping","id":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(ClientMessage, LinesThatRead) {
  struct Case {
    std::string line;
    ClientMessage expected;
  };
  // The third field is empty because the lines compared with it leave that value out;
  // ["p","e",true] fills it.
  const native_group::QueueReadyFor pe{"p", "e", std::nullopt};
  // An array line gives the kind first and then the values by position; optional values at the end
  // may be missing, so ["hello","c","n"] reads with three zeros. The upper edges are 255 for an
  // 8-bit member and 18446744073709551615, which is 2^64 - 1, for an id.
  const Case cases[] = {
      {R"({"type":"hello","code":"1","name":"A"})", hello("1", "A", 0, 0, 0)},
      {R"({"code":"","name":"A","lan_protocol":2,"start_protocol":255,"queue_failure_protocol":1,"type":"hello"})",
       hello("", "A", 2, 255, 1)},
      {R"(["hello","c","n"])", hello("c", "n", 0, 0, 0)},
      {R"(["hello","c","n",2,4,1])", hello("c", "n", 2, 4, 1)},
      {R"({"type":"ready","ready":true})", {Ready{true, std::nullopt}}},
      {R"({"type":"ready","ready":false,"readyFor":null})", {Ready{false, std::nullopt}}},
      {R"({"type":"ready","ready":true,"readyFor":{"planId":"p","entryId":"e","x":[1]}})", {Ready{true, pe}}},
      {R"({"type":"ready","ready":true,"readyFor":["p","e",true]})",
       {Ready{true, native_group::QueueReadyFor{"p", "e", true}}}},
      {R"(["ready",true,["p","e"]])", {Ready{true, pe}}},
      {R"({"id":7,"extra":{"a":[1,{"b":null}]},"type":"ping"})", {ClientMessage::Ping{7}}},
      {R"(["ping",7])", {ClientMessage::Ping{7}}},
      {R"({"type":"pong","id":18446744073709551615})", {ClientMessage::Pong{18446744073709551615u}}},
      {"{\"type\":\"clock\",\"id\":3}\r", {ClientMessage::Clock{3}}},
      {" \t{\"type\":\"clock\",\"id\":3}  ", {ClientMessage::Clock{3}}},
      {R"({"x":1,"x":2,"type":"ping","id":1})", {ClientMessage::Ping{1}}},  // an unknown member may repeat
      {R"({"type":"transition_ready","runId":"r","planId":"p","entryId":"e","entryIndex":2,"more":true})",
       {ClientMessage::TransitionReady{native_group::TransitionReady{"r", "p", "e", 2}}}},
      {R"({"type":"queue_failure","runId":"","planId":"p","entryId":"e"})",
       {ClientMessage::QueueFailure{native_group::QueueFailure{"", "p", "e"}}}},
      {R"({"type":"p\u0069ng","id":1})", {ClientMessage::Ping{1}}},  // names compared after unescaping
      {nested(kClientMessageMaxDepth), {ClientMessage::Ping{1}}},
  };
  for (const auto& c : cases) {
    auto read = ClientMessage::deserialize(c.line);
    // ASSERT leaves the test on a failed read, so the dereference below is reached only with a
    // message in hand.
    ASSERT_TRUE(read.ok()) << c.line << ": " << read.error_text();
    EXPECT_EQ(*read, c.expected) << c.line;
  }
}

TEST(ClientMessage, LinesThatFail) {
  using namespace std::string_literals;
  // Many entries are a readable line with one thing changed, so that the refusal has a single
  // cause: 256 is one past 8 bits, 18446744073709551616 one past 64. The two entries with \0 need
  // the s suffix: built from a plain literal, the string would stop at the NUL and leave a valid
  // ping.
  const std::string refused[] = {
      "",
      "not json",
      "null",
      "7",
      R"("ping")",
      "[]",
      "{}",
      R"({"id":1})",                // no type
      R"({"type":"Ping","id":1})",  // kinds are exact
      R"({"type":"transitionReady","runId":"r","planId":"p","entryId":"e","entryIndex":2})",
      R"({"type":"ping","type":"ping","id":1})",  // type twice
      R"({"type":7,"id":1})",
      R"({"type":"ping","id":1,"id":2})",  // a member twice
      R"({"type":"ping"})",
      R"({"type":"ping","id":-1})",
      R"({"type":"ping","id":1.0})",
      R"({"type":"ping","id":1e0})",
      R"({"type":"ping","id":-0})",
      R"({"type":"ping","id":18446744073709551616})",
      R"({"type":"ping","id":"1"})",
      R"({"type":"ping","id":null})",
      R"({"type":"hello","code":"c"})",
      R"({"type":"hello","code":"c","name":"n","start_protocol":256})",
      R"({"type":"hello","code":"c","name":"n","lan_protocol":2.5})",
      R"({"type":"hello","code":"c","name":"n","lan_protocol":null})",
      R"({"type":"hello","code":7,"name":"n"})",
      R"(["hello","c","n",2,4,1,0])",  // more elements than members
      R"(["hello","c"])",
      R"(["ping"])",
      R"(["ping",7,8])",
      R"([7,7])",
      R"({"type":"ready"})",
      R"({"type":"ready","ready":null})",
      R"({"type":"ready","ready":"true"})",
      R"({"type":"ready","ready":1})",
      R"({"type":"ready","ready":true,"readyFor":{"planId":"p"}})",
      R"({"type":"ready","ready":true,"readyFor":{"planId":"p","entryId":"e","entryId":"f"}})",
      R"({"type":"ready","ready":true,"readyFor":["p"]})",
      R"({"type":"ready","ready":true,"readyFor":["p","e",true,1]})",
      R"({"type":"ready","ready":true,"readyFor":"p"})",
      R"({"type":"transition_ready","runId":"r","planId":"p","entryId":"e"})",
      R"({"type":"transition_ready","runId":"r","planId":"p","entryId":"e","entryIndex":-1})",
      R"(["transition_ready","r","p","e",1])",
      R"(["queue_failure","r","p","e"])",
      R"({"type":"queue_failure","runId":1,"planId":"p","entryId":"e"})",
      R"({"type":"ping","id":1} {"type":"ping","id":2})",  // a second value
      R"({"type":"ping","id":1}x)",
      "{\"type\":\"ping\",\"id\":1}\0{\"type\":\"ping\",\"id\":2}"s,  // a NUL, then a second value
      "{\"type\":\"ping\",\"id\":1} \0"s,
      "{\"type\":\"ping\",\"id\":1,\"x\":\"a\x01\"}",  // a raw control character
      R"({"type":"ping","id":1,"x":[1,}})",            // an ignored member must be well formed
      R"({"type":"ping","id":1,"x":1e999})",
      R"({"type":"ping","id":1,"x":"\ud800"})",  // a lone surrogate
      "\xEF\xBB\xBF{\"type\":\"ping\",\"id\":1}",
      "{\"type\":\"ping\",\"id\":1,\"x\":\"\xC3\x28\"}",  // not UTF-8
      nested(kClientMessageMaxDepth + 1),
  };
  for (const auto& line : refused) {
    auto read = ClientMessage::deserialize(line);
    EXPECT_FALSE(read.ok()) << line;
  }
}

TEST(ClientMessage, WritersUseSortedCompactObjects) {
  // The expected text spells out 2, 4 and 1, so a change to one of these protocol constants fails
  // here until the text follows.
  EXPECT_EQ(
      hello("12 34", "Ann", kLanProtocol, kStartProtocol, kQueueFailureProtocol).to_line(),
      R"({"code":"12 34","lan_protocol":2,"name":"Ann","queue_failure_protocol":1,"start_protocol":4,"type":"hello"})");
  // An absent readyFor is written as null, which the reader takes like a missing member. The extra
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ClientMessage{Ready{true, std::nullopt}}.to_line()), R"({"ready":true,"readyFor":null,"type":"ready"})");
  EXPECT_EQ((ClientMessage{Ready{true, native_group::QueueReadyFor{"p", "e", false}}}.to_line()),
            R"({"ready":true,"readyFor":{"entryId":"e","planId":"p","queuePrepared":false},"type":"ready"})");
  EXPECT_EQ((ClientMessage{ClientMessage::TransitionReady{{"r", "p", "e", 3}}}.to_line()),
            R"({"entryId":"e","entryIndex":3,"planId":"p","runId":"r","type":"transition_ready"})");
  EXPECT_EQ((ClientMessage{ClientMessage::QueueFailure{{"r", "p", "e"}}}.to_line()),
            R"({"entryId":"e","planId":"p","runId":"r","type":"queue_failure"})");
  EXPECT_EQ(ClientMessage{ClientMessage::Clock{9}}.to_line(), R"({"id":9,"type":"clock"})");
  // What a writer writes reads back as itself.
  for (const ClientMessage& m : {hello("c", "n", 2, 4, 1), ClientMessage{ClientMessage::Pong{5}}}) {
    EXPECT_EQ(*ClientMessage::deserialize(m.to_line()), m);
  }
}

}  // namespace
}  // namespace gw::local_session

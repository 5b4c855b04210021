/*
 * Turns a received line into a ClientMessage and a message back into a line. On reading, a SAX
 * parse drives NodeBuilder, which grows a Node tree; read_message finds the tag in it, read_kind
 * lines the members up by name or position, and read_members converts them through the read_into
 * overloads. The first fault met ends the read and is returned as an error. The steps hand on
 * pointers into the tree, so it has to stay alive and unchanged until the message is built.
 * Writing goes through to_value.
 */
#include "local_session/wire/client_message.h"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace gw::local_session {
namespace {

// The parsed line as written: objects keep every member in document order, duplicates included, so that
// a kind's member given twice can be refused while unknown members may repeat.
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Set for Unsigned alone. Negative and Float keep just their kind, because no member accepts
  // such a number and the kind is enough for the error text.
  std::uint64_t number = 0;
  std::string text;
  std::vector<Node> items;        // an array's elements, or an object's member values
  std::vector<std::string> keys;  // an object's member names, beside `items`
};

// Receives the parser's callbacks and builds the tree below `root`. `stack_` holds the open arrays
// and objects, innermost last; a finished value goes into the last one, or becomes the root when
// none is open. A callback that returns false stops the parse.
class NodeBuilder {
 public:
  explicit NodeBuilder(Node& root) : root_(root) {}

  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n{.kind = Node::Kind::Bool};
    n.boolean = v;
    return put(std::move(n));
  }
  // Whole numbers from 0 to the u64 maximum arrive here. One written as 1.0 or 1e2, or too large
  // for u64, comes through number_float instead and is later refused as a floating point value.
  bool number_unsigned(std::uint64_t v) {
    Node n{.kind = Node::Kind::Unsigned};
    n.number = v;
    return put(std::move(n));
  }
  // Only "-0" arrives here as 0, and a minus zero is no integer.
  bool number_integer(std::int64_t v) { return put(Node{.kind = v == 0 ? Node::Kind::Float : Node::Kind::Negative}); }
  bool number_float(double v, const std::string&) {
    if (!std::isfinite(v)) return fail();  // a number beyond the f64 range
    return put(Node{.kind = Node::Kind::Float});
  }
  bool string(std::string& v) {
    Node n{.kind = Node::Kind::String};
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(json::Value::binary_t&) { return fail(); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Kept until the value arrives. When that value is itself an object, `open` places it first
    // and so uses up this name before the inner names overwrite it.
    key_ = std::move(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return fail();
  }

 private:
  // Stores a value and returns its address in the tree. The addresses on the stack stay valid
  // although `items` may reallocate: elements are added only to the innermost open container, and
  // none of its children are on the stack at that moment.
  Node* place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& top = *stack_.back();
    // Names and values are pushed together, so keys[m] always belongs to items[m]; pick_members
    // and read_message rely on that.
    if (top.kind == Node::Kind::Object) top.keys.push_back(std::move(key_));
    top.items.push_back(std::move(n));
    return &top.items.back();
  }
  bool put(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Kind kind) {
    // Tested before the push: the 127th nested container still opens and the 128th ends the parse.
    // Scalars add no depth. The limit also bounds the recursion when the tree is destroyed.
    if (stack_.size() >= kClientMessageMaxDepth) return fail();
    stack_.push_back(place(Node{.kind = kind}));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail() { return false; }

  Node& root_;
  std::vector<Node*> stack_;
  std::string key_;
};

const char* describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "boolean";
    case Node::Kind::Unsigned:
      return "integer";
    case Node::Kind::Negative:
      return "negative integer";
    case Node::Kind::Float:
      return "floating point";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Node& n, std::string_view expected) {
  return err("invalid type: " + std::string(describe(n)) + ", expected " + std::string(expected));
}
// For a number of the right sort but outside the range, such as 256 or -1 for a u8. Any other
// mismatch goes through invalid_type.
Error invalid_value(const Node& n, std::string_view expected) {
  return err("invalid value: " + std::string(describe(n)) + ", expected " + std::string(expected));
}

Status read_into(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  out = n.text;
  return {};
}
Status read_into(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
  out = n.boolean;
  return {};
}
Status read_into(const Node& n, std::uint64_t& out) {
  // So -5 gives "invalid value: negative integer, expected u64", while 5.0 gives "invalid type:
  // floating point, expected u64".
  if (n.kind == Node::Kind::Negative) return invalid_value(n, "u64");
  if (n.kind != Node::Kind::Unsigned) return invalid_type(n, "u64");
  out = n.number;
  return {};
}
Status read_into(const Node& n, std::uint8_t& out) {
  // The range is checked before the cast below, which would otherwise turn 256 into 0 without a
  // word.
  if (n.kind == Node::Kind::Negative || (n.kind == Node::Kind::Unsigned && n.number > 255)) {
    return invalid_value(n, "u8");
  }
  if (n.kind != Node::Kind::Unsigned) return invalid_type(n, "u8");
  out = static_cast<std::uint8_t>(n.number);
  return {};
}
// Null and absence end alike: null clears the value here, and for an absent member this is not
// called, which leaves the default.
Status read_into(const Node& n, std::optional<bool>& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return {};
  }
  bool b = false;
  GW_TRY_STATUS(read_into(n, b));
  out = b;
  return {};
}

// Members of a record given as an object: each known name once, others ignored.
template <std::size_t N>
Result<std::array<const Node*, N>> pick_members(const Node& object, const std::array<std::string_view, N>& names,
                                                bool skip_type) {
  // Slot i belongs to names[i] and stays null when the object lacks that name; whether that is a
  // fault is left to the caller.
  std::array<const Node*, N> found{};
  for (std::size_t m = 0; m < object.keys.size(); ++m) {
    const std::string& key = object.keys[m];
    if (skip_type && key == "type") continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] != key) continue;
      // {"id":1,"id":2} fails here, even if both values are equal, whereas a repeated name outside
      // `names` never gets this far.
      if (found[i]) return err("duplicate field `" + key + "`");
      found[i] = &object.items[m];
    }
  }
  return found;
}

Error missing(std::string_view name) { return err("missing field `" + std::string(name) + "`"); }

// Accepts two shapes: an object with named members, or an array in the order planId, entryId,
// queuePrepared. The third may be left out in both, so ["p","e"] reads like
// {"planId":"p","entryId":"e"}. An array of one element or of four is refused by its length before
// any element is read.
Result<native_group::QueueReadyFor> read_ready_for(const Node& n) {
  native_group::QueueReadyFor out;
  if (n.kind == Node::Kind::Object) {
    static constexpr std::array<std::string_view, 3> kNames{"planId", "entryId", "queuePrepared"};
    GW_TRY(auto found, pick_members(n, kNames, false));
    // Both required names are checked before any value is read, so a missing entryId is reported
    // ahead of a planId of the wrong type.
    if (!found[0]) return missing(kNames[0]);
    if (!found[1]) return missing(kNames[1]);
    GW_TRY_STATUS(read_into(*found[0], out.planId));
    GW_TRY_STATUS(read_into(*found[1], out.entryId));
    if (found[2]) GW_TRY_STATUS(read_into(*found[2], out.queuePrepared));
    return out;
  }
  if (n.kind == Node::Kind::Array) {
    const auto& e = n.items;
    if (e.size() < 2) {
      return err("invalid length " + std::to_string(e.size()) + ", expected struct QueueReadyFor with 3 elements");
    }
    if (e.size() > 3) return err("invalid length " + std::to_string(e.size()) + ", expected fewer elements in array");
    GW_TRY_STATUS(read_into(e[0], out.planId));
    GW_TRY_STATUS(read_into(e[1], out.entryId));
    if (e.size() == 3) GW_TRY_STATUS(read_into(e[2], out.queuePrepared));
    return out;
  }
  return invalid_type(n, "struct QueueReadyFor");
}

Status read_into(const Node& n, std::optional<native_group::QueueReadyFor>& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return {};
  }
  GW_TRY(auto r, read_ready_for(n));
  out = std::move(r);
  return {};
}

// The kinds in declaration order.
enum class Kind { TransitionReady, QueueFailure, Hello, Ready, Ping, Pong, Clock };
// The position is the link to Kind: read_message casts the index of the matching name. A new kind
// must go in at the same place in both lists.
constexpr std::array<std::string_view, 7> kKindNames{
    "transition_ready", "queue_failure", "hello", "ready", "ping", "pong", "clock"};

// Reads a kind's members from their nodes (nullptr: absent), in declaration order; `required` of them
// must be present, the rest take their defaults.
template <class T, std::size_t N, class... M>
Result<T> read_members(const std::array<std::string_view, N>& names, const std::array<const Node*, N>& nodes,
                       std::size_t required, M T::*... members) {
  T out{};
  std::size_t i = 0;
  std::optional<Error> failure;
  // Runs once per member pointer, left to right as the comma fold guarantees, with `i` keeping
  // step. `names`, `nodes` and `members` must therefore share one order. After the first failure
  // the remaining calls do nothing.
  auto one = [&](auto member) {
    if (failure) return;
    if (!nodes[i]) {
      // With two required members, a missing node 1 is an error, while a missing node 2 leaves
      // what T's initializer put there.
      if (i < required) failure = missing(names[i]);
    } else if (Status s = read_into(*nodes[i], out.*member); !s) {
      failure = std::move(s).error();
    }
    ++i;
  };
  (one(members), ...);
  if (failure) return std::move(*failure);
  return out;
}

// The kind's members from an object (positional: false) or from the elements after the kind (true).
template <class T, std::size_t N, class... M>
Result<T> read_kind(const Node& root, bool positional, const std::array<std::string_view, N>& names,
                    std::size_t required, M T::*... members) {
  std::array<const Node*, N> nodes{};
  if (positional) {
    // Cannot wrap below zero, since read_message has already refused an empty array. For
    // ["ping",7] it is 1 and nodes[0] points at the 7; ["ping",7,8] gives 2, more than the one
    // name, and is refused. Too few elements leave null nodes, which read_members judges.
    const std::size_t given = root.items.size() - 1;
    if (given > N) return err("invalid length " + std::to_string(given) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < given; ++i) nodes[i] = &root.items[i + 1];
    // A null element stands for a defaulted member only where the member takes null.
  } else {
    GW_TRY(nodes, pick_members(root, names, true));
  }
  return read_members<T>(names, nodes, required, members...);
}

// Collects the members one by one through member pointers; the native_group record is then built
// from all of them at once.
struct TransitionReadyFields {
  std::string runId, planId, entryId;
  std::uint64_t entryIndex = 0;
};
struct QueueFailureFields {
  std::string runId, planId, entryId;
};

// Finds the tag first, because in an object "type" may stand after the members it governs. In an
// array the kind has to be the first element. A scalar or null at the top level is refused.
Result<ClientMessage> read_message(const Node& root) {
  const Node* tag = nullptr;
  const bool positional = root.kind == Node::Kind::Array;
  if (positional) {
    if (root.items.empty()) return missing("type");
    tag = &root.items[0];
  } else if (root.kind == Node::Kind::Object) {
    for (std::size_t m = 0; m < root.keys.size(); ++m) {
      if (root.keys[m] != "type") continue;
      // The loop runs on after a match for this check; stopping at the first "type" would let a
      // second one pass unseen.
      if (tag) return err("duplicate field `type`");
      tag = &root.items[m];
      if (tag->kind != Node::Kind::String) return invalid_type(*tag, "variant identifier");
    }
    if (!tag) return missing("type");
  } else {
    return invalid_type(root, "internally tagged enum ClientMessage");
  }
  // Decides for the array form; an object's tag was already tested in the loop.
  if (tag->kind != Node::Kind::String) return invalid_type(*tag, "variant identifier");
  std::optional<Kind> kind;
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == tag->text) kind = static_cast<Kind>(i);
  }
  if (!kind) return err("unknown variant `" + tag->text + "`");

  switch (*kind) {
    case Kind::TransitionReady: {
      // This kind and queue_failure exist only as objects, so an array is refused whatever its
      // elements hold. The other kinds take both shapes.
      if (positional) return err("invalid type: sequence, expected struct TransitionReady");
      static constexpr std::array<std::string_view, 4> kNames{"runId", "planId", "entryId", "entryIndex"};
      GW_TRY(auto f, (read_kind<TransitionReadyFields>(root, false, kNames, 4, &TransitionReadyFields::runId,
                                                       &TransitionReadyFields::planId, &TransitionReadyFields::entryId,
                                                       &TransitionReadyFields::entryIndex)));
      return ClientMessage{ClientMessage::TransitionReady{
          native_group::TransitionReady{std::move(f.runId), std::move(f.planId), std::move(f.entryId), f.entryIndex}}};
    }
    case Kind::QueueFailure: {
      if (positional) return err("invalid type: sequence, expected struct QueueFailure");
      static constexpr std::array<std::string_view, 3> kNames{"runId", "planId", "entryId"};
      GW_TRY(auto f, (read_kind<QueueFailureFields>(root, false, kNames, 3, &QueueFailureFields::runId,
                                                    &QueueFailureFields::planId, &QueueFailureFields::entryId)));
      return ClientMessage{ClientMessage::QueueFailure{
          native_group::QueueFailure{std::move(f.runId), std::move(f.planId), std::move(f.entryId)}}};
    }
    case Kind::Hello: {
      using H = ClientMessage::Hello;
      static constexpr std::array<std::string_view, 5> kNames{"code", "name", "lan_protocol", "start_protocol",
                                                              "queue_failure_protocol"};
      // Only code and name are required. ["hello","c","n",2] reads with lan_protocol 2 and the
      // other two numbers at 0.
      GW_TRY(auto h, (read_kind<H>(root, positional, kNames, 2, &H::code, &H::name, &H::lan_protocol,
                                   &H::start_protocol, &H::queue_failure_protocol)));
      return ClientMessage{std::move(h)};
    }
    case Kind::Ready: {
      using R = ClientMessage::Ready;
      static constexpr std::array<std::string_view, 2> kNames{"ready", "readyFor"};
      // readyFor may be absent or null, and both leave it empty; an object or array there must
      // read completely or the line fails.
      GW_TRY(auto r, (read_kind<R>(root, positional, kNames, 1, &R::ready, &R::readyFor)));
      return ClientMessage{std::move(r)};
    }
    case Kind::Ping: {
      static constexpr std::array<std::string_view, 1> kNames{"id"};
      GW_TRY(auto p, (read_kind<ClientMessage::Ping>(root, positional, kNames, 1, &ClientMessage::Ping::id)));
      return ClientMessage{p};
    }
    case Kind::Pong: {
      static constexpr std::array<std::string_view, 1> kNames{"id"};
      GW_TRY(auto p, (read_kind<ClientMessage::Pong>(root, positional, kNames, 1, &ClientMessage::Pong::id)));
      return ClientMessage{p};
    }
    case Kind::Clock: {
      static constexpr std::array<std::string_view, 1> kNames{"id"};
      GW_TRY(auto p, (read_kind<ClientMessage::Clock>(root, positional, kNames, 1, &ClientMessage::Clock::id)));
      return ClientMessage{p};
    }
  }
  return err("unknown variant");
}

json::Value with_type(json::Value v, std::string_view type) {
  v["type"] = type;
  return v;
}

}  // namespace

// Works in two stages: the whole text must first be well-formed JSON, and only then is its meaning
// looked at. A syntax fault near the end therefore wins over an unknown kind at the start.
Result<ClientMessage> ClientMessage::deserialize(std::string_view line) {
  // Strict JSON has no byte order mark.
  if (line.starts_with("\xEF\xBB\xBF")) return err("expected value at line 1 column 1");
  Node root;
  NodeBuilder builder(root);
  // The last argument demands that the text end after one value, so {"a":1}{} fails. Too deep
  // nesting and a number out of range also surface here, as NodeBuilder's false makes the parse
  // return false.
  if (!json::Value::sax_parse(line.begin(), line.end(), &builder, json::Value::input_format_t::json, true)) {
    return err("invalid JSON");
  }
  // The reader ends the text at a NUL byte, which JSON holds nowhere: whatever followed it would go unread.
  if (line.find('\0') != std::string_view::npos) return err("invalid JSON");
  return read_message(root);
}

json::Value ClientMessage::to_value() const {
  return std::visit(
      [](const auto& m) -> json::Value {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, TransitionReady>) {
          return with_type(m.report.to_value(), "transition_ready");
        } else if constexpr (std::is_same_v<M, QueueFailure>) {
          return {{"runId", m.failure.runId},
                  {"planId", m.failure.planId},
                  {"entryId", m.failure.entryId},
                  {"type", "queue_failure"}};
        } else if constexpr (std::is_same_v<M, Hello>) {
          return {{"code", m.code},
                  {"name", m.name},
                  {"lan_protocol", m.lan_protocol},
                  {"start_protocol", std::uint64_t{m.start_protocol}},
                  {"queue_failure_protocol", std::uint64_t{m.queue_failure_protocol}},
                  {"type", "hello"}};
        } else if constexpr (std::is_same_v<M, Ready>) {
          json::Value v = {{"ready", m.ready}, {"type", "ready"}};
          // Written even when empty, as null, which the reader takes back as an empty readyFor.
          v["readyFor"] = m.readyFor ? m.readyFor->serialize_fields() : json::Value(nullptr);
          return v;
        } else if constexpr (std::is_same_v<M, Ping>) {
          return {{"id", m.id}, {"type", "ping"}};
        } else if constexpr (std::is_same_v<M, Pong>) {
          return {{"id", m.id}, {"type", "pong"}};
        } else {
          // Reached by Clock as the one alternative left. Another alternative with an `id` would
          // compile and go out as "clock" unless it gets its own branch above.
          return {{"id", m.id}, {"type", "clock"}};
        }
      },
      value);
}

std::string ClientMessage::to_line() const { return json::write(to_value()); }

}  // namespace gw::local_session

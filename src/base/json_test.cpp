/*
 * Text goes through parse into a Value, a typed read turns the Value into a C++ result or an error
 * text, and write turns values back into text; the tests here pin down each of those steps by
 * exact strings. Small records are described by specialisations of gw::json::Record, which have to
 * stand before the first read of their type. The reading tests are tables of rows run by
 * run_table, where outcome<T> reads a Value as T and renders the error or, through the show
 * overloads, the result. The parsing and writing tests call the library directly, without the
 * tables.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <variant>

namespace {

using gw::json::Value;

// --- fixtures: small records exercising every reading rule --------------------------------------

struct Inner {
  std::uint32_t n = 0;
};

// The members differ in what happens when they are absent: label becomes none, items and id are
// required, gain takes a plain default and route takes one from a function.
struct Sample {
  std::optional<std::string> label;
  std::vector<Inner> items;
  // Starts at -1 so that a result of 0.0 for an absent gain proves that or_default set it, and
  // that this initialiser did not merely survive.
  double gain = -1;
  std::string route;
  std::string id;
  // Serves only an absent route. A route that is present but empty stays empty, as the row with
  // "route":"" shows.
  static std::string default_route() { return "r1"; }
};

struct Cue {
  double at = 0;
  // Starts as true while or_default yields false, so {"at":2} giving false shows which of the two
  // wins.
  bool on_play = true;
};

// Read from "x:y" text instead of the usual forms.
struct Pair {
  // Text before and after the first colon. Either may be empty: "c:" gives a = "c" and b = "".
  std::string a, b;
};

// The alternative held in kind is chosen by a tag in the JSON, which is also called "kind". Cc and
// Sysex carry members and so need Record specialisations of their own; None carries nothing.
struct Msg {
  struct Cc {
    std::uint8_t ch, v;
  };
  struct Sysex {
    std::vector<std::uint8_t> data;
  };
  struct None {};
  std::variant<Cc, Sysex, None> kind;
};

enum class Word { play, stop };
// Has no tag: a string is read as a Word, and anything that reads as an Inner becomes that.
struct Action {
  std::variant<Word, Inner> value;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialisation of gw::json::Record
// cannot be declared inside an unrelated namespace. Within the body, field is found unqualified,
// since names there are looked up in gw::json too.
template <>
struct gw::json::Record<Inner> {
  // Appears in error texts, as in "expected struct Inner with 1 element", so changing it changes
  // the expected strings below.
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("n", &Inner::n));
};

template <>
struct gw::json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order of this tuple matters twice: it is the element order of the array form, and the
  // order in which absent required members are reported. With {} the error names items, which
  // stands before id here.
  static constexpr auto fields = std::make_tuple(
      field("label", &Sample::label), field("items", &Sample::items), field("gain", &Sample::gain).or_default(),
      field("route", &Sample::route).or_default(&Sample::default_route), field("id", &Sample::id));
};

template <>
struct gw::json::Record<Cue> {
  static constexpr std::string_view name = "Cue";
  // Makes the array form demand every member. [2] then fails with length 1, although the object
  // {"at":2} is accepted and onPlay gets its default.
  static constexpr bool full_array = true;
  static constexpr auto fields = std::make_tuple(field("at", &Cue::at), field("onPlay", &Cue::on_play).or_default());
};

template <>
struct gw::json::Record<Pair> {
  // A record with its own read needs no name or fields; the library calls this function instead,
  // also for elements nested in containers.
  static gw::Result<Pair> read(const Value& v) {
    // The qualified name is needed, as plain read would find this static member first. A value
    // that is not a string returns here with the string reader's error.
    GW_TRY(std::string s, gw::json::read<std::string>(v));
    auto colon = s.find(':');
    // Has to come before the split. With npos, colon + 1 wraps to 0, so "c" would turn into a =
    // "c" and b = "c" instead of an error.
    if (colon == std::string::npos) return gw::json::invalid_value(v, "a pair");
    return Pair{s.substr(0, colon), s.substr(colon + 1)};
  }
};

template <>
struct gw::json::Record<Msg::Cc> {
  static constexpr std::string_view name = "Msg::Cc";
  // Array elements after the tag follow this order: ["cc",1,2] gives ch = 1 and v = 2.
  static constexpr auto fields = std::make_tuple(field("ch", &Msg::Cc::ch), field("v", &Msg::Cc::v));
};
template <>
struct gw::json::Record<Msg::Sysex> {
  static constexpr std::string_view name = "Msg::Sysex";
  static constexpr auto fields = std::make_tuple(field("data", &Msg::Sysex::data));
};
template <>
struct gw::json::Record<Msg> {
  static gw::Result<Msg> read(const Value& v) {
    // The order of the variants is the order in which an unknown tag lists them: `cc`, `sysex`,
    // `none`. The unit variant ignores whatever else the value holds, so ["none",1,2,3] is
    // accepted.
    return read_tagged<Msg>(v, "Msg", "kind", struct_variant<Msg::Cc>("cc"), struct_variant<Msg::Sysex>("sysex"),
                            unit_variant<Msg::None>("none"));
  }
};

template <>
struct gw::json::Record<Action> {
  static gw::Result<Action> read(const Value& v) {
    // When neither reader accepts the value, the caller gets one general message and the readers'
    // own errors are dropped. {"n":-4} therefore does not report that -4 is out of range for u32.
    return read_untagged<Action>(
        v, "Action",
        [](const Value& w) -> gw::Result<Action> {
          GW_TRY(Word word, read_unit_variant<Word>(w, {{"play", Word::play}, {"stop", Word::stop}}));
          return Action{word};
        },
        [](const Value& w) -> gw::Result<Action> {
          GW_TRY(Inner inner, gw::json::read<Inner>(w));
          return Action{inner};
        });
  }
};

namespace {

// --- rendering read results so one table can hold every type ------------------------------------

std::string show(const std::string& s) { return gw::json::write(Value(s)); }
// Needed beside the integral template below, which also matches bool and would render true as 1.
std::string show(bool b) { return b ? "true" : "false"; }
// Uses the JSON float form, so the integer text 120 read as a double shows as 120.0 and the
// rendered text tells the two kinds apart.
std::string show(double d) { return gw::json::format_float(d); }
std::string show(float f) { return gw::json::format_float(f); }
// std::to_string promotes std::uint8_t to int, so 255 comes out as digits and not as a character.
template <class N>
  requires std::is_integral_v<N>
std::string show(N n) {
  return std::to_string(n);
}
std::string show(const Value& v) { return gw::json::write(v); }
std::string show(const Inner& i) { return "Inner{" + std::to_string(i.n) + "}"; }
std::string show(const Pair& p) { return p.a + "|" + p.b; }
std::string show(const Cue& c) { return "Cue{" + show(c.at) + "," + show(c.on_play) + "}"; }
template <class T>
std::string show(const std::optional<T>& o) {
  // The bare word stands for an empty optional. A present string is rendered with its quotes, so
  // "none" as text cannot be confused with it.
  return o ? show(*o) : "none";
}
// A show declared further down, such as the one for Msg, is still found for elements through
// argument-dependent lookup at instantiation. An overload for a built-in element type must be
// declared above this template.
template <class T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  // A size above 1 means something follows the opening bracket. For [1,2] the text grows from "["
  // to "[1" and then to "[1,2".
  for (const auto& e : v) out += (out.size() > 1 ? "," : "") + show(e);
  return out + "]";
}
template <class T>
std::string show(const std::map<std::string, T>& m) {
  std::string out = "{";
  // std::map iterates in key order, so {"b":true,"a":false} renders as {a:false,b:true}.
  for (const auto& [k, e] : m) out += (out.size() > 1 ? "," : "") + k + ":" + show(e);
  return out + "}";
}
std::string show(const Sample& s) {
  // route and id go in without quotes, so an empty route shows as two commas in a row, as in
  // "2.0,,x".
  return "Sample{" + show(s.label) + "," + show(s.items) + "," + show(s.gain) + "," + s.route + "," + s.id + "}";
}
std::string show(const Msg& m) {
  // The branches must be if constexpr, since k.ch exists only for Cc and k.data only for Sysex. A
  // new alternative in Msg needs its own branch, because nothing is returned after the last one.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Msg::Cc>) return "cc " + show(k.ch) + " " + show(k.v);
        if constexpr (std::is_same_v<K, Msg::Sysex>) return "sysex " + show(k.data);
        if constexpr (std::is_same_v<K, Msg::None>) return "none";
      },
      m.kind);
}
std::string show(const Action& a) {
  if (auto* w = std::get_if<Word>(&a.value)) return *w == Word::play ? "play" : "stop";
  // Word has been ruled out above, so the variant holds an Inner and std::get does not throw.
  return show(std::get<Inner>(a.value));
}

// The "= " in front marks success, so a string that was read correctly cannot pass for an error
// text with the same words.
template <class T>
std::string outcome(const Value& v) {
  auto r = gw::json::read<T>(v);
  if (!r) return r.error_text();
  return "= " + show(*r);
}

// std::function hides the type being read, so rows for different types, and plain lambdas such as
// word, fit in one table.
struct ReadCase {
  std::function<std::string(const Value&)> read;
  const char* input;
  const char* expect;
};

void run_table(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto parsed = gw::json::parse(c.input);
    // Inputs must be valid JSON, as these tables test reading and not parsing. A parse failure
    // ends the whole table, whereas a wrong result below is reported and the next row still runs.
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error_text();
    EXPECT_EQ(c.read(*parsed), c.expect) << "input: " << c.input;
  }
}

// Integer text may be read as a floating type, but float text is not read as an integer, even when
// it is whole, like 2.0 or 4e0. A number of the right kind that does not fit is an "invalid
// value"; one of the wrong kind is an "invalid type". 18446744073709551616 is one past the u64
// maximum and becomes a float on parsing, so it fails by type and not by range.
TEST(JsonRead, PrimitivesKeepNumberKindsApart) {
  using gw::json::Value;
  run_table({
      {outcome<std::string>, R"("a b")", R"(= "a b")"},
      {outcome<std::string>, R"("")", R"(= "")"},
      {outcome<std::string>, "7", "invalid type: integer `7`, expected a string"},
      {outcome<std::string>, "null", "invalid type: null, expected a string"},
      {outcome<bool>, "false", "= false"},
      {outcome<bool>, "1", "invalid type: integer `1`, expected a boolean"},
      {outcome<bool>, R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {outcome<double>, "120", "= 120.0"},
      {outcome<double>, "-3", "= -3.0"},
      {outcome<double>, "1.5", "= 1.5"},
      {outcome<double>, "18446744073709551615", "= 1.8446744073709552e19"},
      {outcome<double>, "null", "invalid type: null, expected f64"},
      {outcome<double>, R"("1")", R"(invalid type: string "1", expected f64)"},
      {outcome<float>, "[]", "invalid type: sequence, expected f32"},
      {outcome<float>, "0.5", "= 0.5"},
      {outcome<std::uint8_t>, "255", "= 255"},
      {outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {outcome<std::uint8_t>, "-1", "invalid value: integer `-1`, expected u8"},
      {outcome<std::uint8_t>, "2.0", "invalid type: floating point `2.0`, expected u8"},
      {outcome<std::uint8_t>, "1.5", "invalid type: floating point `1.5`, expected u8"},
      {outcome<std::uint8_t>, "true", "invalid type: boolean `true`, expected u8"},
      {outcome<std::uint8_t>, R"("a\"b")", R"(invalid type: string "a\"b", expected u8)"},
      {outcome<std::uint8_t>, "{}", "invalid type: map, expected u8"},
      {outcome<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
      {outcome<std::uint32_t>, "4", "= 4"},
      {outcome<std::uint32_t>, "4e0", "invalid type: floating point `4.0`, expected u32"},
      {outcome<std::uint32_t>, "4294967295", "= 4294967295"},
      {outcome<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {outcome<std::uint64_t>, "18446744073709551615", "= 18446744073709551615"},
      {outcome<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {outcome<std::uint64_t>, "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
      {outcome<std::int32_t>, "-2147483648", "= -2147483648"},
      {outcome<std::int32_t>, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {outcome<std::int32_t>, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {outcome<std::int64_t>, "9223372036854775807", "= 9223372036854775807"},
      {outcome<std::int64_t>, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<std::int64_t>, "-0.0", "invalid type: floating point `-0.0`, expected i64"},
      {outcome<Value>, "null", "= null"},
      {outcome<Value>, R"({"b":[1,-2.5],"a":null})", R"(= {"a":null,"b":[1,-2.5]})"},
  });
}

// Reading stops at the first bad element: [1,300,-1] names 300 and not -1. Map members are visited
// in key order, so {"b":0,"a":1} reports the 1 that belongs to "a". Null stands for an empty
// optional but not for an empty sequence.
TEST(JsonRead, Containers) {
  run_table({
      {outcome<std::optional<std::uint32_t>>, "null", "= none"},
      {outcome<std::optional<std::uint32_t>>, "3", "= 3"},
      {outcome<std::optional<std::uint32_t>>, R"("3")", R"(invalid type: string "3", expected u32)"},
      {outcome<std::vector<std::uint8_t>>, "[]", "= []"},
      {outcome<std::vector<std::uint8_t>>, "[1,2]", "= [1,2]"},
      {outcome<std::vector<std::uint8_t>>, "[1,300,-1]", "invalid value: integer `300`, expected u8"},
      {outcome<std::vector<std::uint8_t>>, "{}", "invalid type: map, expected a sequence"},
      {outcome<std::vector<std::uint8_t>>, "null", "invalid type: null, expected a sequence"},
      {outcome<std::vector<std::vector<Inner>>>, "[[],[[5]]]", "= [[],[Inner{5}]]"},
      {outcome<std::vector<std::vector<Inner>>>, "[[],7]", "invalid type: integer `7`, expected a sequence"},
      {outcome<std::map<std::string, bool>>, R"({"b":true,"a":false})", "= {a:false,b:true}"},
      {outcome<std::map<std::string, bool>>, "[]", "invalid type: sequence, expected a map"},
      {outcome<std::map<std::string, bool>>, R"({"b":0,"a":1})", "invalid type: integer `1`, expected a boolean"},
  });
}

// Two different orders are at work. Bad members are met in key order, so gain is reported before
// items and label, while absent members are settled in the order of the fields tuple.
TEST(JsonRead, RecordObjectForm) {
  run_table({
      // Absent members settle: optional none, defaults, the default function.
      {outcome<Sample>, R"({"items":[],"id":"x"})", "= Sample{none,[],0.0,r1,x}"},
      {outcome<Sample>, R"({"id":"x","items":[{"n":3},[4]],"label":"L","gain":2,"route":""})",
       R"(= Sample{"L",[Inner{3},Inner{4}],2.0,,x})"},
      // First absent required member in declaration order, although "id" sorts first.
      {outcome<Sample>, "{}", "missing field `items`"},
      {outcome<Sample>, R"({"items":[]})", "missing field `id`"},
      // Present members are read before absence is looked at.
      {outcome<Sample>, R"({"label":5})", "invalid type: integer `5`, expected a string"},
      // Several bad members: the smallest key is reported.
      {outcome<Sample>, R"({"label":7,"items":{},"gain":"g","id":"x"})", R"(invalid type: string "g", expected f64)"},
      {outcome<Sample>, R"({"items":[{"n":-1}],"id":"x"})", "invalid value: integer `-1`, expected u32"},
      // Unknown keys are never looked at; keys are case-sensitive.
      {outcome<Sample>, R"({"items":[],"id":"x","zz":{"deep":[null]},"Items":7})", "= Sample{none,[],0.0,r1,x}"},
      {outcome<Sample>, R"({"Items":[],"id":"x"})", "missing field `items`"},
      // Defaults are only for absence: null is read as the member's type.
      {outcome<Sample>, R"({"items":[],"id":"x","gain":null})", "invalid type: null, expected f64"},
      {outcome<Sample>, R"({"items":[],"id":"x","label":null})", "= Sample{none,[],0.0,r1,x}"},
      {outcome<Sample>, "5", "invalid type: integer `5`, expected struct Sample"},
      {outcome<Sample>, "null", "invalid type: null, expected struct Sample"},
      {outcome<Sample>, R"("s")", R"(invalid type: string "s", expected struct Sample)"},
  });
}

// For a short array the length in the error is the index of the member that could not be settled,
// not the size of the input. [null,[]] has two elements; gain and route at indexes 2 and 3 take
// their defaults, and id at index 4 fails, hence 4. For a long array it is the real size.
TEST(JsonRead, RecordArrayForm) {
  run_table({
      {outcome<Sample>, R"([null,[],1,"r","x"])", "= Sample{none,[],1.0,r,x}"},
      // Defaults fill a short array, but a later required member then fails with its index.
      {outcome<Sample>, R"([null,[]])", "invalid length 4, expected struct Sample with 5 elements"},
      {outcome<Sample>, R"([null])", "invalid length 1, expected struct Sample with 5 elements"},
      // An optional member must be present in the array form.
      {outcome<Sample>, "[]", "invalid length 0, expected struct Sample with 5 elements"},
      {outcome<Sample>, R"([null,[],1,"r","x",6])", "invalid length 6, expected fewer elements in array"},
      // Element errors come before length errors; elements are read in order.
      {outcome<Sample>, R"([7])", "invalid type: integer `7`, expected a string"},
      {outcome<Sample>, R"([null,[],1,"r",5,6])", "invalid type: integer `5`, expected a string"},
      {outcome<Sample>, R"([null,{},1])", "invalid type: map, expected a sequence"},
      {outcome<Inner>, "[1]", "= Inner{1}"},
      {outcome<Inner>, "[]", "invalid length 0, expected struct Inner with 1 element"},
      // A full-array record needs every member in the array form; defaults serve objects only.
      {outcome<Cue>, R"({"at":2})", "= Cue{2.0,false}"},
      {outcome<Cue>, "[2,true]", "= Cue{2.0,true}"},
      {outcome<Cue>, "[2]", "invalid length 1, expected struct Cue with 2 elements"},
      {outcome<Cue>, "[2,true,3]", "invalid length 3, expected fewer elements in array"},
  });
}

// The error of the custom reader comes out of the vector unchanged, with nothing added about which
// element failed.
TEST(JsonRead, CustomRecordReaderIsUsedEverywhere) {
  run_table({
      {outcome<Pair>, R"("a:b")", "= a|b"},
      {outcome<std::vector<Pair>>, R"(["a:b","c:"])", "= [a|b,c|]"},
      {outcome<std::vector<Pair>>, R"(["a:b","c"])", R"(invalid value: string "c", expected a pair)"},
  });
}

// In the array form the tag is not counted in length errors: ["cc",1] reports length 1 and
// ["cc",1,2,3] reports length 3. Missing members of the object form are reported as they are for a
// plain record.
TEST(JsonRead, InternallyTaggedVariants) {
  run_table({
      {outcome<Msg>, R"({"v":2,"kind":"cc","ch":1,"extra":[]})", "= cc 1 2"},
      {outcome<Msg>, R"(["cc",1,2])", "= cc 1 2"},
      {outcome<Msg>, R"({"kind":"sysex","data":[]})", "= sysex []"},
      {outcome<Msg>, R"(["sysex",[240,247]])", "= sysex [240,247]"},
      {outcome<Msg>, R"({"kind":"none","ch":"x"})", "= none"},
      {outcome<Msg>, R"(["none",1,2,3])", "= none"},
      {outcome<Msg>, R"({"ch":1,"v":2})", "missing field `kind`"},
      {outcome<Msg>, "[]", "missing field `kind`"},
      {outcome<Msg>, R"({"kind":"CC","ch":1,"v":2})", "unknown variant `CC`, expected one of `cc`, `sysex`, `none`"},
      // The tag is judged before any other member, whatever the key order.
      {outcome<Msg>, R"({"ch":"bad","kind":"zz"})", "unknown variant `zz`, expected one of `cc`, `sysex`, `none`"},
      {outcome<Msg>, R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {outcome<Msg>, R"([null])", "invalid type: null, expected variant identifier"},
      {outcome<Msg>, "3", "invalid type: integer `3`, expected internally tagged enum Msg"},
      {outcome<Msg>, R"({"kind":"cc","ch":1})", "missing field `v`"},
      {outcome<Msg>, R"({"kind":"cc","ch":1,"v":256})", "invalid value: integer `256`, expected u8"},
      {outcome<Msg>, R"(["cc",1])", "invalid length 1, expected struct variant Msg::Cc with 2 elements"},
      {outcome<Msg>, R"(["cc",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {outcome<Msg>, R"(["sysex"])", "invalid length 0, expected struct variant Msg::Sysex with 1 element"},
      {outcome<std::vector<Msg>>, R"([["cc",1,2],{"kind":"cc"}])", "missing field `ch`"},
  });
}

TEST(JsonRead, UntaggedVariantsAndWords) {
  // Calls read_unit_variant directly, because reading through Action would replace its specific
  // errors with the general untagged message.
  auto word = [](const Value& v) -> std::string {
    auto r = gw::json::read_unit_variant<Word>(v, {{"play", Word::play}, {"stop", Word::stop}});
    return r ? "ok" : r.error_text();
  };
  run_table({
      {outcome<Action>, R"("stop")", "= stop"},
      {outcome<Action>, R"({"n":4})", "= Inner{4}"},
      {outcome<Action>, R"("pause")", "data did not match any variant of untagged enum Action"},
      {outcome<Action>, R"({"n":-4})", "data did not match any variant of untagged enum Action"},
      {outcome<Action>, "null", "data did not match any variant of untagged enum Action"},
      {word, R"("play")", "ok"},
      {word, R"("Play")", "unknown variant `Play`, expected `play` or `stop`"},
      {word, "5", "invalid type: integer `5`, expected variant identifier"},
  });
  const std::string_view one[] = {"a"};
  // The wording depends on the number of names: one stands alone, two are joined by "or", and
  // three or more follow "one of", as the Msg rows show.
  EXPECT_EQ(gw::json::unknown_variant("x", one).text, "unknown variant `x`, expected `a`");
}

// --- parsing ------------------------------------------------------------------------------------

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The way a number is written decides its kind: 7 is an unsigned integer, while 7.0 and 7e0 are
// floats of the same value.
TEST(JsonParse, NumberKinds) {
  EXPECT_TRUE(gw::json::parse("7")->is_number_unsigned());
  EXPECT_TRUE(gw::json::parse("-7")->is_number_integer());
  // is_number_integer also holds for unsigned values, so this check is what shows that -7 is
  // stored as signed.
  EXPECT_FALSE(gw::json::parse("-7")->is_number_unsigned());
  EXPECT_TRUE(gw::json::parse("7.0")->is_number_float());
  EXPECT_TRUE(gw::json::parse("7e0")->is_number_float());
  EXPECT_EQ(gw::json::parse("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ULL);
  // One past the largest u64 and, on the next line, one below the smallest i64: both fall back to
  // a float instead of failing.
  EXPECT_TRUE(gw::json::parse("18446744073709551616")->is_number_float());
  EXPECT_TRUE(gw::json::parse("-9223372036854775809")->is_number_float());
}

TEST(JsonParse, DepthLimit) {
  // The default limit admits exactly 128 nested arrays, the innermost empty one included.
  EXPECT_TRUE(gw::json::parse(nested(128)).ok());
  EXPECT_EQ(gw::json::parse(nested(129)).error_text(), "recursion limit exceeded");
  // Object, array and object make three levels against a limit of 2. The next text has only two,
  // as the number inside adds no level.
  EXPECT_EQ(gw::json::parse(R"({"a":[{"b":1}]})", {.max_depth = 2}).error_text(), "recursion limit exceeded");
  EXPECT_TRUE(gw::json::parse(R"({"a":[1]})", {.max_depth = 2}).ok());
  // Far past the limit: refused without deep recursion anywhere.
  EXPECT_EQ(gw::json::parse(std::string(1'000'000, '[')).error_text(), "recursion limit exceeded");
}

TEST(JsonParse, DuplicateKeys) {
  // The key "a" repeats only inside "b"; the outer "a" belongs to another object and does not
  // count.
  const char* text = R"({"a":1,"b":{"a":2,"a":3}})";
  auto lenient = gw::json::parse(text);
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ((*lenient)["b"]["a"], 3);
  EXPECT_EQ(gw::json::parse(text, {.refuse_duplicate_keys = true}).error_text(), "duplicate field `a`");
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(gw::json::parse(R"([{"a":1},{"a":2}])", {.refuse_duplicate_keys = true}).ok());

  // Marked: the later value stays, the key is listed once in its own object, and a map passes over the list.
  auto marked = gw::json::parse(R"({"a":1,"b":{"a":2,"a":3,"a":4},"c":{"a":5}})", {.mark_duplicate_keys = true});
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ((*marked)["b"]["a"], 4);
  // The repeated keys are kept in an extra array member under kDuplicateKeysMember. "a" is given
  // three times here and still listed once.
  EXPECT_EQ((*marked)["b"][std::string(gw::json::kDuplicateKeysMember)], gw::json::Value::array({"a"}));
  // Three members, a, b and c: the outer object gets no list for a repetition inside "b".
  EXPECT_EQ(marked->size(), 3u);
  EXPECT_EQ((*marked)["c"].size(), 1u);
  using Map = std::map<std::string, int>;
  // The list is an array and could not be read as int, so this passes only because the map reader
  // skips that member.
  EXPECT_EQ(gw::json::read<Map>((*marked)["b"]).value(), (Map{{"a", 4}}));
  EXPECT_EQ(gw::json::duplicate_key((*marked)["b"]), "a");
  EXPECT_EQ(gw::json::duplicate_key((*marked)["c"]), std::nullopt);
  // duplicate_key looks only at the object it is given, so the repetition inside "b" does not show
  // up at the top.
  EXPECT_EQ(gw::json::duplicate_key(*marked), std::nullopt);
  // "d" repeats before "c" does, so the answer follows the place of the repetition, not the first
  // appearance or the sort order.
  auto twice = gw::json::parse(R"({"c":1,"d":1,"d":2,"c":3})", {.mark_duplicate_keys = true});
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(gw::json::duplicate_key(*twice), "d");  // the first key found given twice
}

TEST(JsonParse, SyntaxErrorsSayWhere) {
  struct Case {
    const char* text;
    const char* where;
  };
  // Positions count from 1. At a premature end the last character present is named, so "[1," gives
  // column 3, and empty text gives column 1. For 1e400, too large for a double, it is the last
  // character of the number.
  for (const Case& c : std::vector<Case>{{"", "line 1 column 1"},
                                         {"[1,", "line 1 column 3"},
                                         {"[1,]", "line 1 column 4"},
                                         {"{\n  \"a\" 1}", "line 2 column 7"},
                                         {"1 2", "line 1 column 3"},
                                         {"1e400", "line 1 column 5"},
                                         {"\"\xff\"", "line 1 column 2"},
                                         {"[01]", "line 1 column 3"},
                                         {"{\"a\":1,}", "line 1 column 8"}}) {
    auto r = gw::json::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the position is pinned down; the wording before " at " is left free. The next check
    // keeps the JSON library's own exception prefix out of the message.
    EXPECT_TRUE(r.error_text().ends_with(std::string(" at ") + c.where)) << c.text << " -> " << r.error_text();
    EXPECT_FALSE(r.error_text().starts_with("[json.exception")) << r.error_text();
  }
}

TEST(JsonParse, NothingButWhitespaceAfterTheValueNotEvenANul) {
  using namespace std::string_literals;
  struct Case {
    // A std::string built with the s suffix keeps its full length. A const char* would end at the
    // first NUL and hide the very bytes under test.
    std::string text;
    const char* where;
  };
  for (const Case& c : std::vector<Case>{{"{\"a\":1}\0{\"b\":2}"s, "line 1 column 8"},
                                         {"123\0xyz"s, "line 1 column 4"},
                                         {"[1]\0]"s, "line 1 column 4"},
                                         {"\"s\"\0"s, "line 1 column 4"},
                                         {"true \n\0"s, "line 2 column 1"},
                                         {"null\0\0"s, "line 1 column 5"}}) {
    // Every text runs under each way of handling repeated keys, since the answer must be the same
    // whichever is chosen.
    for (const gw::json::ParseOptions& options :
         {gw::json::ParseOptions{}, gw::json::ParseOptions{.refuse_duplicate_keys = true},
          gw::json::ParseOptions{.mark_duplicate_keys = true}}) {
      auto r = gw::json::parse(c.text, options);
      ASSERT_FALSE(r.ok()) << c.where;
      EXPECT_EQ(r.error_text(), std::string("unexpected NUL byte; expected end of input at ") + c.where);
    }
  }
  // A NUL anywhere else stays the fault it was.
  EXPECT_FALSE(gw::json::parse("\0 1"s).ok());
  EXPECT_FALSE(gw::json::parse("[1\0]"s).ok());
  EXPECT_FALSE(gw::json::parse("\"a\0b\""s).ok());
  EXPECT_TRUE(gw::json::parse(" 1 \t\r\n").ok());
}

// --- writing ------------------------------------------------------------------------------------

TEST(JsonWrite, KeyOrder) {
  // OrderedValue keeps the order of insertion, also in nested objects, and write leaves that order
  // alone.
  gw::json::OrderedValue v;
  v["b"] = 1;
  v["a"] = {{"d", 1}, {"c", 2}};
  v["\xc3\xa9"] = true;  // bytes above ASCII sort last
  v["B"] = nullptr;
  v["_"] = gw::json::OrderedValue::array({gw::json::OrderedValue{{"z", 1}, {"y", 2}}});
  EXPECT_EQ(gw::json::write(v),
            "{\"b\":1,\"a\":{\"d\":1,\"c\":2},\"\xc3\xa9\":true,\"B\":null,\"_\":[{\"z\":1,\"y\":2}]}");
  // Keys sort by byte value: B, _, a, b, then the two-byte character. Objects inside arrays are
  // sorted as well, so y comes before z.
  const std::string sorted = "{\"B\":null,\"_\":[{\"y\":2,\"z\":1}],\"a\":{\"c\":2,\"d\":1},\"b\":1,\"\xc3\xa9\":true}";
  EXPECT_EQ(gw::json::write_sorted(v), sorted);
  // A Value holds its keys sorted, so going through one loses the insertion order, and plain write
  // then gives the same text as write_sorted.
  EXPECT_EQ(gw::json::write(Value::parse(gw::json::write(v))), sorted);
  EXPECT_EQ(gw::json::write_sorted(Value::parse(gw::json::write(v))), sorted);
}

// Plain digits are used from 1e-5 up to, but not including, 1e16, and an exponent outside that
// range. Whole numbers keep ".0" so that they parse back as floats. NaN and the infinities have no
// JSON form and become null.
TEST(JsonWrite, FloatForms) {
  struct Case {
    double value;
    const char* text;
  };
  // For 1234567890123456.7 the nearest double ends in .75, as doubles of this size lie 0.25 apart.
  // One decimal is enough to read that double back, and the text ends in .8.
  for (const Case& c : std::vector<Case>{
           {1.0, "1.0"},
           {0.0, "0.0"},
           {-0.0, "-0.0"},
           {120.0, "120.0"},
           {1e15, "1000000000000000.0"},
           {1e16, "1e16"},
           {1.234e16, "1.234e16"},
           {1234567890123456.7, "1234567890123456.8"},
           {12.34, "12.34"},
           {-12.34, "-12.34"},
           {0.1, "0.1"},
           {0.001234, "0.001234"},
           {1e-5, "0.00001"},
           {1e-6, "1e-6"},
           {1e-7, "1e-7"},
           {1.234e-7, "1.234e-7"},
           {1.0 / 3.0, "0.3333333333333333"},
           {5e-324, "5e-324"},
           {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
           {std::numeric_limits<double>::quiet_NaN(), "null"},
           {std::numeric_limits<double>::infinity(), "null"},
           {-std::numeric_limits<double>::infinity(), "null"},
       }) {
    EXPECT_EQ(gw::json::write(Value(c.value)), c.text) << c.text;
  }
}

TEST(JsonWrite, FloatsRoundTripExactly) {
  // A fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike evenly spread values, reach very large and very small exponents and both
    // signs.
    const double d = std::bit_cast<double>(rng());
    // Bit patterns for NaN and infinity are skipped, as they are written as null and cannot come
    // back.
    if (!std::isfinite(d)) continue;
    const std::string text = gw::json::format_float(d);
    auto back = gw::json::parse(text);
    ASSERT_TRUE(back.ok()) << text;
    // Compares bits because == holds for 0.0 and -0.0 and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(JsonWrite, IntegersAndStrings) {
  // The last string is given its length because a plain literal would end at its NUL. In
  // "bad\xff\xc3" neither byte is valid UTF-8, and each is replaced by the three bytes of U+FFFD.
  // The byte 0x7f and the slash are written as they are.
  Value v = Value::array({std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0, -1,
                          "\"\\\n\r\t\b\f\x01\x1f\x7f/\xc3\xa9", "bad\xff\xc3", std::string("nul\0x", 5)});
  EXPECT_EQ(gw::json::write(v),
            "[18446744073709551615,-9223372036854775808,0,-1,\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\xc3\xa9\","
            "\"bad\xef\xbf\xbd\xef\xbf\xbd\",\"nul\\u0000x\"]");
  auto back = gw::json::parse(gw::json::write(v));
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ((*back)[0], v[0]);
  EXPECT_EQ((*back)[1], v[1]);
  // Element 4 returns unchanged because escaping loses nothing. The string after it is not
  // compared, since its invalid bytes were replaced on writing.
  EXPECT_EQ((*back)[4], v[4]);
}

// The room an answer's text takes is held before the text is made: the bound is never past the text, and
// is the text's size where nothing is escaped and no number is a float.
TEST(JsonWrite, SizeAtLeastIsNeverPastTheText) {
  using gw::json::OrderedValue;
  struct Case {
    OrderedValue value;
    // True demands that the bound equals the text size; false only forbids it to be larger.
    bool exact;
  };
  // Characters beyond ASCII count by their bytes and are not escaped: "Вечер" has 5 letters in 10
  // UTF-8 bytes, so 12 with the quotes. The inexact rows cover escapes and replaced bytes in
  // strings, float values, and an escaped quote in an object key.
  const Case cases[] = {
      {nullptr, true},
      {true, true},
      {false, true},
      {std::numeric_limits<std::uint64_t>::max(), true},
      {std::numeric_limits<std::int64_t>::min(), true},
      {-7, true},
      {0, true},
      {"Вечер", true},
      {OrderedValue::array(), true},
      {OrderedValue::object(), true},
      {OrderedValue::parse(R"({"songs":[{"title":"a","bpm":120},[],{}],"n":null,"on":false})"), true},
      {OrderedValue::binary(std::vector<std::uint8_t>{0, 9, 10, 255}), true},
      {std::string("\"\\\n\x01") + "bad\xff", false},
      {OrderedValue::array({0.5, 1e-7, -0.0, std::nan("")}), false},
      {OrderedValue::object({{"k\"", 2.5}}), false},
  };
  for (const Case& c : cases) {
    // The size of the real output is the measure, so a change to how write renders a value must be
    // matched in written_size_at_least.
    const std::size_t text = gw::json::write(c.value).size();
    const std::size_t bound = gw::json::written_size_at_least(c.value);
    if (c.exact)
      EXPECT_EQ(bound, text) << gw::json::write(c.value);
    else
      EXPECT_LE(bound, text) << gw::json::write(c.value);
  }
}

}  // namespace

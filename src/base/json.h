#pragma once
// Strict JSON: parsing, record readers with exact error texts, and compact writers.
//
// Reading a record
// ----------------
//   struct PerformanceGrid { double bpm; uint32_t beats; double phaseSeconds; };
//   template <> struct gw::json::Record<PerformanceGrid> {
//     static constexpr std::string_view name = "PerformanceGrid";
//     static constexpr auto fields = std::make_tuple(
//         gw::json::field("bpm", &PerformanceGrid::bpm),
//         gw::json::field("beats", &PerformanceGrid::beats),
//         gw::json::field("phaseSeconds", &PerformanceGrid::phaseSeconds));
//   };
//   gw::Result<PerformanceGrid> g = gw::json::read<PerformanceGrid>(value);
//   gw::Result<PerformanceGrid> h = gw::json::parse_as<PerformanceGrid>(text);
//
// Declare the Record next to the struct (same header), so every reader of the struct sees it.
// Fields are listed in declaration order; that order is also the element order of the array form.
//   field("k", &T::m)                      required (a std::optional member may be absent: none)
//   field("k", &T::m).or_default()         absent -> value-initialised (false, 0, "", {})
//   field("k", &T::m).or_default(&T::fn)   absent -> fn()
// Optional record-level settings inside Record<T>:
//   static constexpr bool full_array = true;   the array form must carry every member; defaults
//                                              then apply to the object form only
// A Record may instead give its own reader: `static Result<T> read(const Value&);` (used by read<T>).
// Members of the struct that are not listed keep their default member initialisers.
//
// Rules of the record reader:
//   object: members visited in ascending byte order of their keys; unknown keys skipped unread;
//           the first failing member ends the read; then absent members are settled in declaration
//           order (default, none for std::optional, else "missing field `k`").
//   array:  element i is member i; when the array ends, members with a default take it, any other
//           fails "invalid length {i}, expected struct {Name} with {N} elements"; extra elements
//           fail "invalid length {len}, expected fewer elements in array"; an optional member
//           must be present (null = none).
//   other:  "invalid type: {found}, expected struct {Name}".
//
// Readers for other types: std::string, bool, double, float, uint8_t..uint64_t, int32_t, int64_t,
// Value (anything, null too), std::optional<T>, std::vector<T>, std::array<T, N>,
// std::map<std::string, T>, and any type with a Record. Add more by specialising Reader<T> with
// `static Result<T> read(const Value&)`.
//
// Variants
// --------
//   Internally tagged (a tag member chooses the alternative, other members are its fields):
//     read_tagged<Msg>(v, "MidiOutputMessage", "kind",
//                      struct_variant<Msg::Cc>("cc"), unit_variant<Msg::None>("none"), ...)
//   Each alternative A has its own Record<A> (name "Msg::Cc", used in the array-form texts); the
//   result is Msg{A{...}}. Array form: ["cc", field1, field2, ...].
//   Untagged (first alternative that reads wins):
//     read_untagged<Action>(v, "TransportAction", reader1, reader2)
//   A word naming a unit alternative: read_unit_variant<Word>(v, {{"play", Word::play}, ...}).
//
// Writing
// -------
//   write(OrderedValue)        keys in the value's own (insertion) order: records for the front end
//   write(Value) / write_sorted(...)  keys in ascending byte order at every level
// Both compact. Floats in shortest round-trip form ("1.0", "0.001", "1e-7", "1.5e16"), -0.0 kept,
// NaN and infinities as null; integers exact over the full u64 / i64 range; invalid UTF-8 in a
// string becomes U+FFFD so the output is always valid JSON.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace gw::json {

// Objects keep keys sorted (std::map); number kinds stay apart: unsigned, negative integer, float.
using Value = nlohmann::json;
// Objects keep insertion order; for texts whose key order is a contract.
using OrderedValue = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseOptions {
  // Nested arrays and objects accepted; one more fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // Wire records refuse a member given twice ("duplicate field `k`"); command arguments keep the
  // later value.
  bool refuse_duplicate_keys = false;
  // Keeping the later value, an object given a key twice also lists that key under
  // kDuplicateKeysMember, so that a record which refuses a member given twice can still tell.
  bool mark_duplicate_keys = false;
};

// The member in which a parse with mark_duplicate_keys lists an object's keys that were given twice. Readers
// pass over it like any member they do not know.
inline constexpr std::string_view kDuplicateKeysMember("\0duplicate keys", 15);

// The first key given twice in object `v` (parsed with mark_duplicate_keys); none otherwise.
std::optional<std::string> duplicate_key(const Value& v);

// Whole text must be one JSON value (whitespace around it allowed; a NUL byte is none). Integers beyond the u64 /
// i64 range become floats; a float beyond the f64 range is an error.
Result<Value> parse(std::string_view text, ParseOptions opts = {});

// ---------------------------------------------------------------------------------------------
// Error texts (the wording is a contract; readers and the command dispatcher pass them on)

// What was found: "null", "boolean `true`", "integer `7`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& found);

Error invalid_type(const Value& found, std::string_view expected);   // "invalid type: {found}, expected {exp}"
Error invalid_value(const Value& found, std::string_view expected);  // "invalid value: {found}, expected {exp}"
Error invalid_length(std::size_t count, std::string_view expected);  // "invalid length {n}, expected {exp}"
Error missing_field(std::string_view key);                           // "missing field `k`"
Error duplicate_field(std::string_view key);                         // "duplicate field `k`"
// "unknown variant `v`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`, `b`, `c`"
Error unknown_variant(std::string_view given, std::span<const std::string_view> expected);
Error untagged_mismatch(std::string_view enum_name);  // "data did not match any variant of untagged enum {Name}"

// ---------------------------------------------------------------------------------------------
// Reading

template <class T>
struct Record {};  // specialise per record type (see the top of this file)

template <class T>
struct Reader;  // specialise for non-record types

template <class T>
Result<T> read(const Value& v);

template <class T, class M>
struct Field {
  std::string_view key;
  M T::* member;
  M (*make_default)() = nullptr;
  bool has_default = false;

  constexpr Field or_default() const { return {key, member, nullptr, true}; }
  constexpr Field or_default(M (*fn)()) const { return {key, member, fn, true}; }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::* member) {
  return {key, member};
}

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Value& v);
};
template <>
struct Reader<bool> {
  static Result<bool> read(const Value& v);
};
template <>
struct Reader<double> {
  static Result<double> read(const Value& v);
};
template <>
struct Reader<float> {
  static Result<float> read(const Value& v);
};
template <>
struct Reader<std::uint8_t> {
  static Result<std::uint8_t> read(const Value& v);
};
template <>
struct Reader<std::uint16_t> {
  static Result<std::uint16_t> read(const Value& v);
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(const Value& v);
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const Value& v);
};
template <>
struct Reader<std::int32_t> {
  static Result<std::int32_t> read(const Value& v);
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const Value& v);
};
template <>
struct Reader<Value> {
  static Result<Value> read(const Value& v) { return v; }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = json::read<T>(v);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto r = json::read<T>(element);
      if (!r) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [key, element] : v.items()) {
      if (key == kDuplicateKeysMember) continue;
      auto r = json::read<T>(element);
      if (!r) return std::move(r).error();
      out.emplace(key, std::move(r).value());
    }
    return out;
  }
};

// A fixed-length JSON array, e.g. a pair of channel numbers.
template <class T, std::size_t N>
struct Reader<std::array<T, N>> {
  static Result<std::array<T, N>> read(const Value& v) {
    const std::string expected = "a tuple of size " + std::to_string(N);
    if (!v.is_array()) return invalid_type(v, expected);
    if (v.size() != N) return invalid_length(v.size(), expected);
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto r = json::read<T>(v[i]);
      if (!r) return std::move(r).error();
      out[i] = std::move(r).value();
    }
    return out;
  }
};

namespace detail {

template <class T>
concept HasCustomRead = requires(const Value& v) {
  { Record<T>::read(v) } -> std::same_as<Result<T>>;
};

template <class T>
concept HasFields = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
constexpr bool full_array() {
  if constexpr (requires { Record<T>::full_array; }) {
    return Record<T>::full_array;
  } else {
    return false;
  }
}

// A record with `static constexpr bool refuse_duplicates = true` fails with "duplicate field `k`" on a member
// its object was given twice (as a parse with mark_duplicate_keys lists them).
template <class T>
constexpr bool refuses_duplicates() {
  if constexpr (requires { Record<T>::refuse_duplicates; }) {
    return Record<T>::refuse_duplicates;
  } else {
    return false;
  }
}

// Whether the object lists `key` as given twice.
bool given_twice(const Value& object, std::string_view key);

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

// "1 element", "3 elements"
std::string elements(std::size_t n);

enum class Form { record, struct_variant };

// Calls f(index, field) for each field in declaration order until f returns true.
template <class Fields, class F>
bool for_fields(const Fields& fields, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)) || ...);
  }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class T, class M>
std::optional<Error> read_member(T& out, const Field<T, M>& f, const Value& v) {
  auto r = json::read<M>(v);
  if (!r) return std::move(r).error();
  out.*(f.member) = std::move(r).value();
  return std::nullopt;
}

template <class T, class M>
void settle_default(T& out, const Field<T, M>& f) {
  out.*(f.member) = f.make_default ? f.make_default() : M{};
}

template <class T>
using FieldsOf = std::remove_cvref_t<decltype(Record<T>::fields)>;

template <class T>
Result<T> read_record_object(const Value& v) {
  const auto& fields = Record<T>::fields;
  T out{};
  std::array<bool, std::tuple_size_v<FieldsOf<T>>> seen{};
  for (const auto& [key, member] : v.items()) {
    std::optional<Error> failure;
    for_fields(fields, [&](auto i, const auto& f) {
      if (f.key != key) return false;
      seen[i] = true;
      if constexpr (refuses_duplicates<T>()) {
        if (given_twice(v, key)) {
          failure = duplicate_field(key);
          return true;
        }
      }
      failure = read_member(out, f, member);
      return true;
    });
    if (failure) return std::move(*failure);
  }
  std::optional<Error> missing;
  for_fields(fields, [&](auto i, const auto& f) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (seen[i]) return false;
    if (f.has_default) {
      settle_default(out, f);
    } else if constexpr (IsOptional<M>::value) {
      out.*(f.member) = std::nullopt;
    } else {
      missing = missing_field(f.key);
      return true;
    }
    return false;
  });
  if (missing) return std::move(*missing);
  return out;
}

// Reads elements [first, end) of `arr` as the members of T in declaration order.
template <class T>
Result<T> read_record_array(const Value& arr, std::size_t first, Form form) {
  const auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<FieldsOf<T>>;
  const std::size_t count = arr.size() - first;
  T out{};
  std::optional<Error> failure;
  for_fields(fields, [&](auto i, const auto& f) {
    if (i < count) {
      failure = read_member(out, f, arr[first + i]);
      return failure.has_value();
    }
    if (f.has_default && !full_array<T>()) {
      settle_default(out, f);
      return false;
    }
    std::string expected = form == Form::record ? "struct " : "struct variant ";
    expected += Record<T>::name;
    expected += " with " + elements(n);
    failure = invalid_length(i, expected);
    return true;
  });
  if (failure) return std::move(*failure);
  if (count > n) {
    if (form == Form::record) return invalid_length(count, "fewer elements in array");
    return invalid_length(count, elements(n) + " in sequence");
  }
  return out;
}

template <class T>
Result<T> read_record(const Value& v) {
  if (v.is_object()) return read_record_object<T>(v);
  if (v.is_array()) return read_record_array<T>(v, 0, Form::record);
  return invalid_type(v, "struct " + std::string(Record<T>::name));
}

}  // namespace detail

template <class T>
Result<T> read(const Value& v) {
  if constexpr (detail::HasCustomRead<T>) {
    return Record<T>::read(v);
  } else if constexpr (detail::HasFields<T>) {
    return detail::read_record<T>(v);
  } else {
    return Reader<T>::read(v);
  }
}

// Parses `text` and reads it as T (wire records: pass {.refuse_duplicate_keys = true}).
template <class T>
Result<T> parse_as(std::string_view text, ParseOptions opts = {}) {
  auto v = parse(text, opts);
  if (!v) return std::move(v).error();
  return read<T>(*v);
}

// ---------------------------------------------------------------------------------------------
// Variants

// An alternative whose members are read like a record's (Record<A> gives them).
template <class A>
struct StructVariant {
  using type = A;
  static constexpr bool unit = false;
  std::string_view tag;
};
// An alternative without members; other members (or array elements) are ignored.
template <class A>
struct UnitVariant {
  using type = A;
  static constexpr bool unit = true;
  std::string_view tag;
};

template <class A>
constexpr StructVariant<A> struct_variant(std::string_view tag) {
  return {tag};
}
template <class A>
constexpr UnitVariant<A> unit_variant(std::string_view tag) {
  return {tag};
}

// Internally tagged: `tag_key` names the alternative; T is built as T{A{...}}.
template <class T, class... Alts>
Result<T> read_tagged(const Value& v, std::string_view enum_name, std::string_view tag_key, const Alts&... alts) {
  const Value* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find(tag_key);
    if (it == v.end()) return missing_field(tag_key);
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return missing_field(tag_key);
    tag = &v[0];
  } else {
    return invalid_type(v, "internally tagged enum " + std::string(enum_name));
  }
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  const auto& name = tag->get_ref<const std::string&>();

  std::optional<Result<T>> out;
  auto try_one = [&](const auto& alt) {
    if (alt.tag != name) return false;
    using A = typename std::remove_cvref_t<decltype(alt)>::type;
    if constexpr (std::remove_cvref_t<decltype(alt)>::unit) {
      out.emplace(T{A{}});
    } else {
      auto r = v.is_object() ? detail::read_record_object<A>(v)
                             : detail::read_record_array<A>(v, 1, detail::Form::struct_variant);
      if (r) {
        out.emplace(T{std::move(r).value()});
      } else {
        out.emplace(std::move(r).error());
      }
    }
    return true;
  };
  if ((try_one(alts) || ...)) return std::move(*out);
  const std::string_view names[] = {alts.tag...};
  return unknown_variant(name, names);
}

// Untagged: each alternative is a callable `Result<T>(const Value&)`, tried in order.
template <class T, class... Fs>
Result<T> read_untagged(const Value& v, std::string_view enum_name, const Fs&... alternatives) {
  std::optional<Result<T>> out;
  auto attempt = [&](const auto& f) {
    Result<T> r = f(v);
    if (!r) return false;
    out.emplace(std::move(r));
    return true;
  };
  if ((attempt(alternatives) || ...)) return std::move(*out);
  return untagged_mismatch(enum_name);
}

// A JSON string naming one of a fixed set of words.
template <class T>
Result<T> read_unit_variant(const Value& v, std::initializer_list<std::pair<std::string_view, T>> words) {
  if (!v.is_string()) return invalid_type(v, "variant identifier");
  const auto& given = v.get_ref<const std::string&>();
  std::vector<std::string_view> names;
  for (const auto& [word, value] : words) {
    if (word == given) return value;
    names.push_back(word);
  }
  return unknown_variant(given, names);
}

// ---------------------------------------------------------------------------------------------
// Writing

// A finite number as itself, any other as null: JSON has no NaN or infinity.
Value number_or_null(double d);

std::string write(const OrderedValue& v);
std::string write(const Value& v);
std::string write_sorted(const OrderedValue& v);
std::string write_sorted(const Value& v);
// No more than write(v).size(), known without writing: texts as they are (escapes only add), numbers of
// their least length. For the room a text will take before it is made.
std::size_t written_size_at_least(const OrderedValue& v);

// A float in the writers' form ("1.0", "1e-7"); "null" when not finite.
std::string format_float(double d);

}  // namespace gw::json

/*
 * Turns JSON text into a Value, turns a Value into primitives or error texts, and writes values
 * back as compact text. parse hands the text to nlohmann's SAX parser, whose events StrictSax
 * assembles into a tree until the end or the first refusal. The primitive readers then check a
 * value's kind and range, and report a mismatch through the shared error builders. Those builders
 * describe what was found with the same string escaping and float formatting as the writers, so a
 * change to either also alters the error wording.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace gw::json {

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// "line L column C" of the byte before `position` (nlohmann counts a position past the byte it read).
std::string where(std::string_view text, std::size_t position) {
  // A position past the end is clamped to the last byte, so an error at end of input still gets a
  // place.
  const std::size_t end = std::min(position, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  // Stopping one short of `end` keeps a newline that is itself the reported byte on the line it
  // finishes.
  for (std::size_t i = 0; i + 1 < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = end > line_start ? end - line_start : 1;
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Builds the value like nlohmann's own DOM parser, adding the depth limit and the duplicate-key
// refusal, which the stock parser cannot do.
class StrictSax {
 public:
  // Only references and a view are kept, so the root, the text and the options must outlive the
  // handler; parse holds all three for the whole run.
  StrictSax(Value& root, std::string_view text, const ParseOptions& opts) : root_(root), text_(text), opts_(opts) {}

  // The parser goes on while an event returns true and stops at the first false. Scalars have
  // nothing to refuse, so they return true through put.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Value::number_integer_t v) { return put(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(v); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Value::binary_t& v) { return put(std::move(v)); }

  // The size argument is unused because JSON text does not announce how many elements follow.
  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A key event comes only directly inside an object, so the top of the stack is that object. The
  // value arrives in a later event, and slot_ carries its destination until then.
  bool key(std::string& k) {
    auto& obj = stack_.back()->get_ref<Value::object_t&>();
    if (obj.find(k) != obj.end()) {
      // Refusal takes precedence over marking when both options are set.
      if (opts_.refuse_duplicate_keys) return fail(duplicate_field(k).text);
      if (opts_.mark_duplicate_keys && k != kDuplicateKeysMember) mark_duplicate(obj, k);
    }
    // For a repeated key this yields the existing member, which the next value overwrites:
    // {"a":1,"a":2} ends with a = 2.
    slot_ = &obj[k];
    return true;
  }

  // A template because nlohmann reports different exception types here, such as a syntax error or
  // a number out of range. Only the message and the position are used.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    return fail(describe_parse_error(position, ex.what()));
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Stores a value where the parser now stands: as the root when nothing is open, at the end of an
  // open array, or in the slot the last key chose. The returned address lets open push a new
  // container onto the stack.
  template <class V>
  Value* place(V&& v) {
    if (stack_.empty()) {
      root_ = Value(std::forward<V>(v));
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Value::array_t&>();
      // Growing the array may move its elements and invalidate pointers to them. That is harmless
      // here, because a nested container is closed and off the stack before its next sibling is
      // appended.
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *slot_ = Value(std::forward<V>(v));
    return slot_;
  }

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(Value::value_t kind) {
    // The stack size is the number of containers already open. With max_depth 2, "[[" is accepted
    // and the third "[" fails before anything is placed.
    if (stack_.size() >= opts_.max_depth) return fail("recursion limit exceeded");
    stack_.push_back(place(kind));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail(std::string text) {
    // The first error is kept; a later one would not replace it.
    if (!error_) error_ = std::move(text);
    return false;
  }

  // Appends `k` to the object's list of repeated keys, creating the list on first use. A key given
  // three times is still listed once. The list is an ordinary member, so code that walks the
  // object meets it; the map reader skips it by name.
  static void mark_duplicate(Value::object_t& obj, const std::string& k) {
    Value& listed = obj[std::string(kDuplicateKeysMember)];
    if (!listed.is_array()) listed = Value::array();
    if (std::find(listed.begin(), listed.end(), k) == listed.end()) listed.push_back(k);
  }

  // nlohmann's texts carry an exception tag and a long preamble; keep the useful tail and say
  // where it happened.
  std::string describe_parse_error(std::size_t position, std::string_view what) const {
    std::string_view detail = what;
    if (auto p = detail.find("] "); p != std::string_view::npos) detail.remove_prefix(p + 2);
    if (detail.starts_with("parse error")) {
      if (auto p = detail.find(": "); p != std::string_view::npos) detail.remove_prefix(p + 2);
    }
    if (detail.starts_with("syntax error while parsing ")) {
      if (auto p = detail.find(" - "); p != std::string_view::npos) detail.remove_prefix(p + 3);
    }
    // The echoed input may be long or not even UTF-8; the position says enough.
    if (auto p = detail.find("; last read: "); p != std::string_view::npos) detail = detail.substr(0, p);
    return std::string(detail) + " at " + where(text_, position);
  }

  Value& root_;
  std::string_view text_;
  const ParseOptions& opts_;
  // The open containers, outermost first. The pointers lead into the tree under root_, and an
  // empty stack means the next value is the root.
  std::vector<Value*> stack_;
  // Destination of the next member value; set by key and used by place when the innermost
  // container is an object.
  Value* slot_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions opts) {
  Value root;
  StrictSax sax(root, text, opts);
  // sax_parse is strict by default, so anything but whitespace after the value is an error.
  const bool ok = Value::sax_parse(text.begin(), text.end(), &sax);
  if (!ok || sax.error()) return err(sax.error().value_or("invalid JSON"));
  // nlohmann's reader ends the text at a NUL byte. No JSON text holds a raw one (a string refuses it, and it
  // is no whitespace), so in a text that read, a NUL is where more follows the value.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // One is added because `where` expects the position just past the byte: for a NUL at index 1
    // it gets 2 and reports column 2.
    return err("unexpected NUL byte; expected end of input at " + where(text, nul + 1));
  }
  return root;
}

namespace detail {

// Gives false for an object without a list, which includes objects parsed without
// mark_duplicate_keys. The type check comes before get_ref because get_ref throws on a value of
// another kind.
bool given_twice(const Value& object, std::string_view key) {
  const auto listed = object.find(kDuplicateKeysMember);
  if (listed == object.end() || !listed->is_array()) return false;
  return std::any_of(listed->begin(), listed->end(),
                     [&](const Value& k) { return k.is_string() && k.get_ref<const std::string&>() == key; });
}

}  // namespace detail

// "First" means the first key to be repeated in the text, since repeats are appended as they are
// met: {"b":1,"a":1,"a":2,"b":2} gives "a". Nested objects are not searched.
std::optional<std::string> duplicate_key(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto listed = v.find(kDuplicateKeysMember);
  if (listed == v.end() || !listed->is_array() || listed->empty() || !listed->front().is_string()) return std::nullopt;
  return listed->front().get<std::string>();
}

// ---------------------------------------------------------------------------------------------
// Error texts

namespace {

// Declared ahead because describe quotes strings with the writers' escaping, which is defined
// further down.
void append_escaped(std::string& out, std::string_view s);

}  // namespace

std::string describe(const Value& found) {
  switch (found.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case Value::value_t::number_float: {
      const double d = found.get<double>();
      // NaN and infinities are named here because format_float would turn them into "null", which
      // would read like a JSON null.
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      return "floating point `" + format_float(d) + "`";
    }
    case Value::value_t::string: {
      std::string out = "string ";
      append_escaped(out, found.get_ref<const std::string&>());
      return out;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      break;
  }
  return "nothing";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return err("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

Error invalid_value(const Value& found, std::string_view expected) {
  return err("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

// The count is not necessarily the length of an array: the record reader passes the index of the
// first element it lacked.
Error invalid_length(std::size_t count, std::string_view expected) {
  return err("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) { return err("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) { return err("duplicate field `" + std::string(key) + "`"); }

// The wording depends on the number of choices: none, one, two joined by "or", or a
// comma-separated "one of" list. The given name is inserted as it is, without escaping.
Error unknown_variant(std::string_view given, std::span<const std::string_view> expected) {
  std::string text = "unknown variant `" + std::string(given) + "`, ";
  if (expected.empty()) return err(text + "there are no variants");
  text += "expected ";
  if (expected.size() == 1) return err(text + "`" + std::string(expected[0]) + "`");
  if (expected.size() == 2) {
    return err(text + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`");
  }
  text += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) text += ", ";
    text += "`" + std::string(expected[i]) + "`";
  }
  return err(std::move(text));
}

Error untagged_mismatch(std::string_view enum_name) {
  return err("data did not match any variant of untagged enum " + std::string(enum_name));
}

std::string detail::elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// ---------------------------------------------------------------------------------------------
// Primitive readers

namespace {

// Reads an integer into U without wrapping it. A number too large is an invalid value, while a
// float is an invalid type even when whole, so 1.0 does not read as 1.
template <class U>
Result<U> read_unsigned(const Value& v, std::string_view expected) {
  // This test must come first, since is_number_integer is true for unsigned numbers as well; read
  // as int64, the largest u64 would appear as -1.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) return invalid_value(v, expected);
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {
    // Non-negative integers arrive unsigned; only "-0" lands here without being negative.
    const auto n = v.get<std::int64_t>();
    if (n < 0) return invalid_value(v, expected);
    return static_cast<U>(n);
  }
  return invalid_type(v, expected);
}

template <class S>
Result<S> read_signed(const Value& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // The limit is cast to u64 so that both sides compare unsigned. For i32, 2147483648 exceeds
    // 2147483647 and is refused.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) return invalid_value(v, expected);
    return static_cast<S>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // Both bounds matter for i32; for i64 neither comparison can be true.
    if (n < std::numeric_limits<S>::min() || n > std::numeric_limits<S>::max()) {
      return invalid_value(v, expected);
    }
    return static_cast<S>(n);
  }
  return invalid_type(v, expected);
}

}  // namespace

Result<std::string> Reader<std::string>::read(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get_ref<const std::string&>();
}

Result<bool> Reader<bool>::read(const Value& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Accepts all three number kinds, so "bpm": 120 reads as well as 120.0. Integers beyond 2^53 may
// round: 9007199254740993 becomes 9007199254740992.
Result<double> Reader<double>::read(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return invalid_type(v, "f64");
}

// Rounds to float precision: the integer 16777217 becomes 16777216.
Result<float> Reader<float>::read(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  return invalid_type(v, "f32");
}

// The short type name goes into the error text, so 300 read here gives "invalid value: integer
// `300`, expected u8".
Result<std::uint8_t> Reader<std::uint8_t>::read(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> Reader<std::uint16_t>::read(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> Reader<std::uint32_t>::read(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> Reader<std::uint64_t>::read(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::int32_t> Reader<std::int32_t>::read(const Value& v) { return read_signed<std::int32_t>(v, "i32"); }
Result<std::int64_t> Reader<std::int64_t>::read(const Value& v) { return read_signed<std::int64_t>(v, "i64"); }

// ---------------------------------------------------------------------------------------------
// Writing

std::string format_float(double d) {
  // Handled before anything else because to_chars writes non-finite numbers as words without an
  // exponent, and the steps below rely on finding an 'e'.
  if (!std::isfinite(d)) return "null";
  std::string out;
  // signbit rather than d < 0, as -0.0 is not less than zero yet must keep its sign.
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  // Shortest round-trip digits in scientific form: "d.ddde±XX".
  char buf[64];
  // A double needs at most 17 digits here, plus a point and an exponent of up to five characters,
  // so the buffer suffices and the error code needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars does not accept a leading plus, so it is skipped, while a minus is left for it to
  // read: "e+16" gives 16 and "e-07" gives -7.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // value = 0.d1d2..dn x 10^k
  const int k = exp10 + 1;
  // For 12.5 the scientific form is "1.25e+01", so digits is "125", n is 3 and k is 2: the point
  // belongs after the second digit.
  const int n = static_cast<int>(digits.size());
  // Whole numbers are padded with zeros and keep ".0" so that they read back as floats: 1500 has
  // digits "15" and k = 4, giving "1500.0". 1e15 has k = 16 and still lands here; 1e16 has k = 17
  // and takes the exponent form.
  if (n <= k && k <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k - n), '0');
    out += ".0";
  } else if (0 < k && k <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(k));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(k));
  } else if (-5 < k && k <= 0) {
    // For 0.001, k is -2, so two zeros go before the digit. 1e-5 (k = -4) is the smallest power of
    // ten written this way; 1e-6 gets an exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += digits;
  } else {
    // One digit stands before the point, and there is no point when it is the only digit:
    // "1.5e16", "1e-7". k - 1 is the original exponent, written without a plus or padding.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(k - 1);
  }
  return out;
}

namespace {

// Bytes that go out as they are (printable ASCII but the quote and the backslash, and whole valid UTF-8
// sequences) are copied a run at a time.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Bytes from `run` up to `i` are accepted but not yet copied. They must be flushed before an
  // escape is added, or the output would lose its order.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid sequence joins the run whole. Otherwise control falls through and just one byte is
      // replaced, so decoding resumes at the very next byte.
      if (const utf8::Sequence seq = utf8::decode_at(s, i); seq.valid) {
        i += seq.size;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
        }
    }
    // The next run starts after the byte just replaced, so that byte is not copied a second time.
    run = ++i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

// Writes either value type, recursing into arrays and objects with the same sort_keys, so sorting
// applies at every level. Recursion goes as deep as the value is nested.
template <class J>
void write_value(std::string& out, const J& v, bool sort_keys) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      out += format_float(v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      append_escaped(out, v.template get_ref<const std::string&>());
      return;
    // JSON has no byte type, so bytes become an array of numbers: 1 and 255 give [1,255].
    case nlohmann::detail::value_t::binary: {
      out += '[';
      bool first = true;
      for (std::uint8_t b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, element, sort_keys);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      // Pointers are collected so that sorting reorders them and leaves the const object and its
      // members in place.
      std::vector<const typename J::object_t::value_type*> members;
      members.reserve(obj.size());
      for (const auto& member : obj) members.push_back(&member);
      if (sort_keys) {
        // Keys of one object are unique, so an unstable sort gives the one byte order.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      }
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        append_escaped(out, member->first);
        out += ':';
        write_value(out, member->second, sort_keys);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string write(const OrderedValue& v) {
  std::string out;
  // Reserves a lower bound, at the price of one extra walk over the value; the string can still
  // grow past it.
  out.reserve(written_size_at_least(v));
  write_value(out, v, false);
  return out;
}

// No sorting is asked for, because Value's map already iterates its keys in byte order.
// write_sorted(const Value&) relies on this too.
std::string write(const Value& v) {
  std::string out;
  write_value(out, v, false);
  return out;
}

std::string write_sorted(const OrderedValue& v) {
  std::string out;
  write_value(out, v, true);
  return out;
}

std::string write_sorted(const Value& v) { return write(v); }

// Follows write_value kind by kind, and its result must not exceed what that function produces; a
// shorter form there needs a matching change here.
std::size_t written_size_at_least(const OrderedValue& v) {
  const auto digits = [](std::uint64_t n) {
    std::size_t count = 1;
    while (n >= 10) {
      n /= 10;
      ++count;
    }
    return count;
  };
  // Between the elements of a container of n: n - 1 commas and its two brackets.
  const auto frame = [](std::size_t n) { return n + 1 + (n == 0 ? 1 : 0); };
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      return 4;
    case nlohmann::detail::value_t::boolean:
      return v.get<bool>() ? 4 : 5;
    case nlohmann::detail::value_t::number_unsigned:
      return digits(v.get<std::uint64_t>());
    case nlohmann::detail::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      // Negating in u64 avoids signed overflow for the lowest i64. -305 counts one for the sign
      // and three digits.
      return n < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(n)) : digits(static_cast<std::uint64_t>(n));
    }
    case nlohmann::detail::value_t::number_float:
      // A deliberately low figure that avoids formatting the number; even "1.0" takes three.
      return 1;
    case nlohmann::detail::value_t::string:
      // Two for the quotes. Escapes lengthen the text, and an invalid byte becomes the three bytes
      // of U+FFFD, so this stays a lower bound.
      return v.get_ref<const std::string&>().size() + 2;
    case nlohmann::detail::value_t::binary: {
      std::size_t size = frame(v.get_binary().size());
      for (std::uint8_t b : v.get_binary()) size += digits(b);
      return size;
    }
    case nlohmann::detail::value_t::array: {
      // For [1,22,3] the frame is 4 and the digits add 1 + 2 + 1, giving 8.
      std::size_t size = frame(v.size());
      for (const auto& element : v) size += written_size_at_least(element);
      return size;
    }
    case nlohmann::detail::value_t::object: {
      std::size_t size = frame(v.size());
      // The 3 covers the key's quotes and the colon: {"a":1} is 2 + 1 + 3 + 1 = 7.
      for (const auto& [key, member] : v.items()) size += key.size() + 3 + written_size_at_least(member);
      return size;
    }
  }
  return 0;
}

// The result is a real null, so is_null holds for it, unlike a Value holding NaN, which stays a
// float and only prints as null.
Value number_or_null(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

}  // namespace gw::json

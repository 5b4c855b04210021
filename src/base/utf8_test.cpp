#include "base/utf8.h"

#include <gtest/gtest.h>

namespace gw::utf8 {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain \xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x8E\xB8", true,
       "plain \xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x8E\xB8"},
      {"\xEF\xBB\xBFx", true, "\xEF\xBB\xBFx"},  // a byte-order mark is text
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},                                                                            // never a lead byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82"
       "A",
       false,
       "\xEF\xBF\xBD"
       "A"},                                  // cut short: one replacement
      {"x\xE2\x82", false, "x\xEF\xBF\xBD"},  // cut by the end
      {"\xFF\xFE"
       "a",
       false,
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},  // UTF-16 mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(lossy(c.bytes), c.lossy) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8, DecodesCodePointsAndSizesInvalidSubparts) {
  struct Case {
    std::string_view bytes;
    Sequence expected;
  };
  const Case cases[] = {
      {"A", {U'A', 1, true}},
      {"\xD0\x9F", {U'\u041F', 2, true}},
      {"\xE2\x80\xA8", {U'\u2028', 3, true}},  // a line separator: white space to the callers that ask
      {"\xF0\x9F\x8E\xB8", {U'\U0001F3B8', 4, true}},
      {"\xF4\x8F\xBF\xBF", {U'\U0010FFFF', 4, true}},
      {"\xE0\x80\x80", {0, 1, false}},  // overlong: its second byte is already out of range
      {"\xE2\x82", {0, 2, false}},      // cut by the end
      {"\xF0\x9F\x8E"
       "A",
       {0, 3, false}},
  };
  for (const auto& c : cases) {
    const Sequence got = decode_at(c.bytes, 0);
    const std::string label = testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(got.valid, c.expected.valid) << label;
    EXPECT_EQ(got.size, c.expected.size) << label;
    if (c.expected.valid) EXPECT_EQ(got.code_point, c.expected.code_point) << label;
  }
}

}  // namespace
}  // namespace gw::utf8

#include "url/form.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace gw::url {
namespace {

TEST(Form, ParsesPairsAsTheStandardDoes) {
  const struct {
    const char* input;
    std::vector<FormPair> pairs;
  } cases[] = {
      {"", {}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"code", {{"code", ""}}},
      {"code=", {{"code", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"name=Bass+1&x=%2B%20", {{"name", "Bass 1"}, {"x", "+ "}}},
      {"%63ode=123456", {{"code", "123456"}}},
      {"v=%zz%4", {{"v", "%zz%4"}}},
      {"v=%FF%C3%A9", {{"v", "\xEF\xBF\xBD\xC3\xA9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.input), c.pairs) << c.input;
}

TEST(Form, KeepsOnlyLettersDigitsAndFourMarksAsTheyAre) {
  EXPECT_EQ(serialize_form({{"code", "123456"}, {"name", "Bass 1"}}), "code=123456&name=Bass+1");
  std::string every;
  for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
  const std::string out = serialize_form({{"k", every + "\xC3\xA9"}});
  std::string expected = "k=";
  for (int c = 1; c < 128; ++c) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      expected += static_cast<char>(c);
    } else if (c == ' ') {
      expected += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      expected += hex;
    }
  }
  EXPECT_EQ(out, expected + "%C3%A9");
  EXPECT_EQ(parse_form(out), (std::vector<FormPair>{{"k", every + "\xC3\xA9"}}));
}

}  // namespace
}  // namespace gw::url

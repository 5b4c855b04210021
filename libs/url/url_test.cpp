/*
 * Checks URL parsing by comparing serialised results with known answers. Two tests run tables of
 * input, base and expected href through one helper, and another reads the components of single
 * URLs. The last runs a JSON list of cases through both a Node script and this parser, pairs the
 * two results by index and compares the attributes of each.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace gw::url {
namespace {

struct Case {
  const char* input;
  const char* base;  // nullptr: absolute
  const char* href;  // nullptr: the parse fails
};

// Parses the base first, since a relative case means nothing without it. The ASSERT macros return
// from this function only, so a failed case does not stop the caller's loop over the rest.
void check(const Case& c) {
  std::optional<Url> base;
  if (c.base) {
    base = parse(c.base);
    ASSERT_TRUE(base) << c.base;
  }
  const auto url = parse(c.input, base ? &*base : nullptr);
  if (!c.href) {
    // The streamed message is evaluated only when the expectation fails, which is when url holds a
    // value, so the dereference is never reached on an empty optional.
    EXPECT_FALSE(url) << c.input << " gave " << url->href();
  } else {
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlParse, HostsAreNormalised) {
  const Case cases[] = {
      {"https://EXAMPLE.com:443/a", nullptr, "https://example.com/a"},
      {"http://127.1:80/", nullptr, "http://127.0.0.1/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1./", nullptr, "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
      {"http://[::ffff:127.0.0.1]/", nullptr, "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"https://пример.рф/", nullptr, "https://xn--e1afmkfd.xn--p1ai/"},
      {"https://h:00443/", nullptr, "https://h/"},
      {"foo://EXAMPLE.com:80/x", nullptr, "foo://EXAMPLE.com:80/x"},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://256.1.1.1/", nullptr, nullptr},
      {"http://4294967296/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://exa mple/", nullptr, nullptr},
      {"http://h:65536/", nullptr, nullptr},
  };
  for (const auto& c : cases) check(c);
}

TEST(UrlParse, UserinfoAndComponents) {
  // The last @ before the host ends the userinfo, so the earlier one belongs to the password and
  // comes back as %40.
  const auto url = parse("https://us er:p@ss@h:8443/a b?q r#f g");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "h");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->pathname(), "/a%20b");
  EXPECT_EQ(url->search(), "?q%20r");
  EXPECT_EQ(url->hash(), "#f%20g");
  EXPECT_EQ(url->href_without_fragment(), "https://us%20er:p%40ss@h:8443/a%20b?q%20r");

  const auto empty_user = parse("https://:pw@h/");
  ASSERT_TRUE(empty_user);
  EXPECT_EQ(empty_user->username(), "");
  EXPECT_EQ(empty_user->password(), "pw");
  EXPECT_EQ(parse("https://h/")->port_or_default(), 443);
  EXPECT_EQ(parse("foo://h/")->port_or_default(), std::nullopt);
}

TEST(UrlParse, RelativeToABase) {
  const char* base = "https://a.example/dir/file?q#f";
  // Surplus ".." segments stop at the root, and a file URL's drive letter survives them. An empty
  // reference keeps the base's query but drops its fragment. "https:other" is relative because its
  // scheme matches the base's, whereas "http:other" names a host. An opaque base accepts nothing
  // but a fragment.
  const Case cases[] = {
      {"x", base, "https://a.example/dir/x"},
      {"../../../x", base, "https://a.example/x"},
      {"?n", base, "https://a.example/dir/file?n"},
      {"#n", base, "https://a.example/dir/file?q#n"},
      {"", base, "https://a.example/dir/file?q"},
      {"//b.example:443/y", base, "https://b.example/y"},
      {"\\\\evil.example\\x", base, "https://evil.example/x"},
      {"https:other", base, "https://a.example/dir/other"},
      {"http:other", base, "http://other/"},
      {"foo:bar", base, "foo:bar"},
      {"x", "foo:opaque", nullptr},
      {"#f", "foo:opaque", "foo:opaque#f"},
      {"/D:/x", "file:///C:/dir/file", "file:///D:/x"},
      {"..", "file:///C:/dir", "file:///C:/"},
  };
  for (const auto& c : cases) check(c);
}

// The same inputs through Node's URL (the browsers' parser) and through ours.
TEST(UrlParse, AgreesWithNode) {
  const std::string node = GW_NODE_PATH;
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  const std::string cases_path = GW_URL_TESTDATA "/url_cases.json";
  const std::string command = node + " " + GW_URL_TESTDATA "/node_url.mjs " + cases_path;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[65536];
  // Reads to end of file before pclose, so the child cannot block on a full pipe while we wait for
  // it to exit.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0) << command;

  std::ifstream file(cases_path);
  const auto cases = nlohmann::json::parse(file);
  const auto expected = nlohmann::json::parse(output);
  // Results are matched by position, so unequal counts would make every later comparison
  // meaningless.
  ASSERT_EQ(cases.size(), expected.size());
  ASSERT_GT(cases.size(), 400u);

  // IDNA2008 (libidn2) refuses these names, which UTS 46 alone would take.
  const std::set<std::string> stricter = {"https://☕.us/", "https://xn--abc-.com/", "https://xn--ls8h.la/"};
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string input = cases[i][0];
    std::optional<Url> base;
    if (!cases[i][1].is_null()) base = parse(cases[i][1].get<std::string>());
    const auto url = parse(input, base ? &*base : nullptr);
    const auto& want = expected[i];
    SCOPED_TRACE(nlohmann::json(cases[i]).dump());
    // Both sides are asserted: if Node began refusing one of these names, or this parser began
    // accepting it, the exception would fail here.
    if (stricter.contains(input)) {
      EXPECT_FALSE(want.is_null());
      EXPECT_FALSE(url);
      continue;
    }
    if (want.is_null()) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << "Node parsed it as " << want["href"];
    ++parsed;
    // Compared as a JSON object, so key order is irrelevant, but Node's result must hold exactly
    // these keys.
    const nlohmann::json got = {{"href", url->href()},          {"protocol", url->protocol()},
                                {"username", url->username()},  {"password", url->password()},
                                {"host", url->host_and_port()}, {"hostname", url->hostname()},
                                {"port", url->port_text()},     {"pathname", url->pathname()},
                                {"search", url->search()},      {"hash", url->hash()}};
    EXPECT_EQ(got, want);
  }
  // Keeps the test from passing when nearly every case is one that both parsers refuse.
  EXPECT_GT(parsed, 300u);
}

}  // namespace
}  // namespace gw::url

/*
 * Checks the parts of the HTTP client that work without a server: the status texts, the choice of
 * proxy and the form of the built-in roots. No transfer is started, and the proxy rules are fed
 * from maps in place of the process environment.
 */
#include "cloud_transfer/http_client.h"

#include <gtest/gtest.h>

#include <map>

#include "cloud_transfer/trust_roots.h"

namespace gw::cloud_transfer {
namespace {

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(307), "307 Temporary Redirect");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

// Both spellings of each variable count (curl alone ignores HTTP_PROXY in capitals), lower case first.
TEST(HttpClient, ProxiesFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* proxy;
    const char* no_proxy;
  };
  // Rows two and three differ only in the scheme: a proxy set for http is not used for https.
  const Case cases[] = {
      {{}, "https", "", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "http://p:1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "https", "", ""},
      {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https", "http://a:1", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"ALL_PROXY", "socks5://c:1"}}, "https", "http://b:1", ""},
      {{{"all_proxy", "socks5://c:1"}, {"NO_PROXY", "localhost,127.0.0.1"}},
       "http",
       "socks5://c:1",
       "localhost,127.0.0.1"},
      {{{"no_proxy", "a"}, {"NO_PROXY", "b"}}, "https", "", "a"},
  };
  for (const auto& c : cases) {
    // Null stands for an unset variable, as with getenv. The text belongs to the case's map, which
    // outlives the call.
    const auto got = proxy_from_environment(c.scheme, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.proxy, c.proxy);
    EXPECT_EQ(got.no_proxy, c.no_proxy);
  }
}

TEST(HttpClient, BuiltInRootsArePem) {
  // Also keeps the loop below from passing on an empty table.
  ASSERT_GT(kTrustRoots.size(), 100u);
  for (auto pem : kTrustRoots) EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----")) << pem.substr(0, 60);
}

}  // namespace
}  // namespace gw::cloud_transfer

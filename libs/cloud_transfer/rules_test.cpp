#include "cloud_transfer/rules.h"

#include <gtest/gtest.h>

namespace gw::cloud_transfer {
namespace {

TEST(StorageLink, Table) {
  struct Case {
    const char* link;
    std::string_view outcome;  // the request URL, or the error text
  };
  const Case cases[] = {
      {"https://storage.example/bucket/a.mp3?X-Sig=1", "https://storage.example/bucket/a.mp3?X-Sig=1"},
      {"HTTPS://Storage.Example:443/a", "https://storage.example/a"},
      {"http://localhost/a", "http://localhost/a"},
      {"http://localhost:8080/a", "http://localhost:8080/a"},
      {"http://127.0.0.1:9/a", "http://127.0.0.1:9/a"},
      {"http://127.255.0.3/a", "http://127.255.0.3/a"},
      {"http://127.1/a", "http://127.0.0.1/a"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"http://[0:0::1]/a", "http://[::1]/a"},
      {"http://localhost./a", kNeedsHttps},
      {"http://[::ffff:127.0.0.1]/a", kNeedsHttps},
      {"http://128.0.0.1/a", kNeedsHttps},
      {"http://storage.example/a", kNeedsHttps},
      {"ftp://localhost/a", kNeedsHttps},
      {"ws://localhost/a", kNeedsHttps},
      {"file:///etc/passwd", kNeedsHttps},
      {"https://user@storage.example/a", kNeedsHttps},
      {"https://:secret@storage.example/a", kNeedsHttps},
      {"https://user:secret@storage.example/a", kNeedsHttps},
      {"http://user@localhost/a", kNeedsHttps},
      {"https://@storage.example/a", "https://storage.example/a"},
      {"https://:@storage.example/a", "https://storage.example/a"},
      {"storage.example/a.mp3", kBadLink},
      {"/a.mp3", kBadLink},
      {"", kBadLink},
      {"https://", kBadLink},
      {"https://exa mple/", kBadLink},
  };
  for (const auto& c : cases) {
    auto r = parse_storage_url(c.link);
    EXPECT_EQ(r.ok() ? r->href() : r.error_text(), c.outcome) << c.link;
  }
}

TEST(SafeFileName, Table) {
  const char* accepted[] = {
      "song.mp3",     "Песня — live.flac", "a",    "COM0.wav",  "LPT0",         "CONSOLE.mp3",       "COM10.mp3",
      "con-cert.wav", ".hidden",           "a..b", "what?.mp3", "a<b>|\"*.wav", "tab\u00a0space.mp3"};
  const char* refused[] = {"",     "a/b.mp3", "a\\b.mp3", "C:song.mp3", "a:b",      "song.",       "song ",
                           ".",    "..",      "nul",      "NUL.mp3",    "Com1.wav", "lpt9.tar.gz", "aux",
                           "PRN.", "a\tb",    "a\x7f",    "a\u0085b",   "a\u009fb", "bad\xff"};
  for (auto name : accepted) EXPECT_TRUE(check_file_name(name).ok()) << name;
  for (auto name : refused) EXPECT_EQ(check_file_name(name).error_text(), kUnsafeName) << name;
}

TEST(RedirectTarget, Table) {
  struct Case {
    const char* current;
    const char* location;
    bool attached;
    std::string_view outcome;  // the next URL, or the error text
    bool keep = false;
  };
  const Case cases[] = {
      {"https://s.example/a/b", "c", true, "https://s.example/a/c", true},
      {"https://s.example/a/b", "/x?y", true, "https://s.example/x?y", true},
      {"https://s.example/a/b", "https://s.example:443/x", true, "https://s.example/x", true},
      {"https://s.example/a/b", "https://S.EXAMPLE/x", true, "https://s.example/x", true},
      {"https://s.example/a/b", "https://s.example:8443/x", true, "https://s.example:8443/x", false},
      {"https://s.example/a/b", "https://cdn.example/x", true, "https://cdn.example/x", false},
      {"https://s.example/a/b", "//cdn.example/x", true, "https://cdn.example/x", false},
      {"https://s.example/a/b", "c", false, "https://s.example/a/c", false},
      {"https://127.0.0.1/a", "https://127.1/b", true, "https://127.0.0.1/b", true},
      {"http://localhost:8080/a", "http://localhost:8080/b", true, "http://localhost:8080/b", true},
      {"http://localhost/a", "http://localhost:80/b", true, "http://localhost/b", true},
      {"http://localhost/a", "http://storage.example/b", true, "http://storage.example/b", false},
      {"http://localhost/a", "https://localhost/b", true, "https://localhost/b", false},
      {"https://s.example/a", "http://s.example/b", true, kUnsafeRedirect},
      {"https://s.example/a", "http://localhost/b", false, kUnsafeRedirect},
      {"https://s.example/a", "ftp://s.example/b", false, kUnsafeRedirect},
      {"https://s.example/a", "file:///etc/passwd", false, kUnsafeRedirect},
      {"https://s.example/a", "javascript:alert(1)", false, kUnsafeRedirect},
      {"https://s.example/a", "https://user@s.example/b", true, kUnsafeRedirect},
      {"https://s.example/a", "https://user:pw@s.example/b", true, kUnsafeRedirect},
      {"https://s.example/a", "//:pw@cdn.example/b", true, kUnsafeRedirect},
      {"https://s.example/a", "https://", true, kBadRedirect},
      {"https://s.example/a", "https://exa mple/", true, kBadRedirect},
      {"https://s.example/a", "https://s.example:99999/", true, kBadRedirect},
  };
  for (const auto& c : cases) {
    auto current = parse_storage_url(c.current);
    ASSERT_TRUE(current.ok()) << c.current;
    auto r = resolve_redirect(*current, c.location, c.attached);
    SCOPED_TRACE(std::string(c.current) + " -> " + c.location);
    EXPECT_EQ(r.ok() ? r->next.href() : r.error_text(), c.outcome);
    if (r.ok()) EXPECT_EQ(r->keep_authorization, c.keep);
  }
}

}  // namespace
}  // namespace gw::cloud_transfer

#include "shell/link_rules.h"

#include <gtest/gtest.h>

namespace gw::shell {
namespace {

TEST(LinkRules, OnlyMainButtonClicksOnExternalLinksThatWouldLeaveThePage) {
  struct Case {
    LinkClick click;
    bool external;
  };
  const Case cases[] = {
      {{.url = "https://example.org/", .new_window = true, .button = 1}, true},
      {{.url = "HTTP://example.org/", .new_window = true, .button = 1}, true},
      {{.url = "mailto:band@example.org", .button = 1, .ctrl = true}, true},
      {{.url = "tel:+4912345", .button = 1, .shift = true}, true},
      // a plain click stays in the page's hands
      {{.url = "https://example.org/", .button = 1}, false},
      // other schemes, including the page's own, are never handed over
      {{.url = "gigwarden://app/index.html", .new_window = true, .button = 1}, false},
      {{.url = "file:///etc/passwd", .new_window = true, .button = 1}, false},
      {{.url = "javascript:alert(1)", .new_window = true, .button = 1}, false},
      {{.url = "httpx://example.org/", .new_window = true, .button = 1}, false},
      // Meta or Alt, another button, or no click at all
      {{.url = "https://example.org/", .new_window = true, .button = 1, .alt = true}, false},
      {{.url = "https://example.org/", .button = 1, .ctrl = true, .meta = true}, false},
      {{.url = "https://example.org/", .new_window = true, .button = 2}, false},
      {{.url = "https://example.org/", .new_window = true, .button = 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opens_externally(c.click), c.external) << c.click.url << " button " << c.click.button;
}

}  // namespace
}  // namespace gw::shell

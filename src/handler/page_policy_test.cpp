/*
 * Checks the page scanner and the policy on small HTML samples, then applies the same scanner to
 * the real index.html. The samples concentrate on text that looks like markup but is not, and on
 * tags in unusual spelling. The last test guards the page itself, since an edit there could add an
 * attribute that the policy blocks.
 */
#include "handler/page_policy.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hash.h"

namespace tapwise::handler {
namespace {

TEST(PagePolicyTest, InlineScriptsAreFoundAndExternalOnesLeftOut) {
  // Combines an external script, upper-case tags, a tag inside a string and a ">" inside an
  // attribute value.
  const std::string html =
      "<html><head><script src=\"/app.js\"></script><SCRIPT type=module>let a = '<b>';"
      "</SCRIPT></head><body><script data-x='>'>go()</script><p>x</p></body></html>";
  auto scripts = InlineScripts(html);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "let a = '<b>';");
  EXPECT_EQ(scripts[1], "go()");

  std::string policy = PagePolicy(html);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-" + base::Sha256Base64("let a = '<b>';") +
                        "' 'sha256-" + base::Sha256Base64("go()") + "';"),
            std::string::npos)
      << policy;
  // style-src does contain 'unsafe-inline', so the search includes the script-src prefix.
  EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(PagePolicy("<p>no script</p>").find("'sha256-"), std::string::npos);
}

TEST(PagePolicyTest, EventHandlerAttributesAreNoticed) {
  // The false cases put "on" text in values, plain text, a comment and a script, where it is no
  // attribute name.
  struct Case {
    const char* html;
    bool handler;
  } cases[] = {
      {"<button onclick=\"go()\">x</button>", true},
      {"<img src=x ONERROR=go()>", true},
      {"<body onload='x'>", true},
      {"<a title=\"onclick=go()\" href=\"#\">x</a>", false},
      {"<p>onclick=go()</p>", false},
      {"<!-- <b onclick=x> --><p>x</p>", false},
      {"<script>if (a <b && c) el.onclick = go;</script>", false},
      {"<input data-on=\"1\" name=\"on\">", false},
      {"<div onanything=\"2\">", true},  // any on... attribute counts
  };
  for (const auto& c : cases) EXPECT_EQ(HasInlineEventHandlers(c.html), c.handler) << c.html;
}

// The page itself: no event-handler attribute (no hash could allow one), and at least one
// inline script for the policy to name.
TEST(PagePolicyTest, ThePageHasNoInlineEventHandlers) {
  auto page = base::ReadFile(std::string(TAPWISE_SOURCE_DIR) + "/index.html");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_FALSE(HasInlineEventHandlers(*page));
  EXPECT_FALSE(InlineScripts(*page).empty());
}

}  // namespace
}  // namespace tapwise::handler

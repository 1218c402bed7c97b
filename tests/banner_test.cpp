// The start-up banner's lines that depend on the settings.
#include "banner.h"

#include <gtest/gtest.h>

namespace tapwise {
namespace {

TEST(BannerTest, ListenAddresses) {
  struct Case {
    std::vector<std::string> hosts;
    std::string text;
  } cases[] = {
      {{"127.0.0.1", "::1"}, "127.0.0.1:3001, [::1]:3001"},
      {{""}, "every address, port 3001"},
      {{"192.168.1.5"}, "192.168.1.5:3001"},
      {{"fe80::1"}, "[fe80::1]:3001"},
      {{"[::1]"}, "[::1]:3001"},
      {{"localhost"}, "localhost:3001"},
  };
  for (const Case& c : cases) EXPECT_EQ(ListenAddresses(c.hosts, "3001"), c.text) << c.text;
}

TEST(BannerTest, UpstreamURLsLoseTheirUserInformation) {
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"https://api.anthropic.com", "https://api.anthropic.com"},
      {"https://user:secret@proxy.example:8443/v1", "https://proxy.example:8443/v1"},
      {"http://token@127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"https://a@b:c@host/path", "https://host/path"},
      {"https://host/path@version", "https://host/path@version"},
      {"https://host?q=a@b", "https://host?q=a@b"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutUserInfo(c.url), c.shown) << c.url;
}

TEST(BannerTest, ShowsEverySettingAndTheClientCommand) {
  BannerFacts facts{"4000",
                    {"127.0.0.1", "::1"},
                    "https://u:p@anthropic.example",
                    "http://127.0.0.1:9/v1",
                    "/data/requests.db",
                    "/home/me/.claude/projects",
                    {"/opt/tw/share/tapwise/index.html", "installed", ""},
                    {"", "", "/srv/pricing.yaml, /opt/tw/share/tapwise/pricing.yaml"},
                    ""};
  const std::vector<std::string> lines = BannerLines(facts);
  const std::vector<std::string> tail(lines.end() - 9, lines.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "🔗 Anthropic upstream: https://anthropic.example",
                "🔗 OpenAI upstream: http://127.0.0.1:9/v1",
                "💾 Database: /data/requests.db",
                "💬 Conversations: /home/me/.claude/projects",
                "👂 Listening on 127.0.0.1:4000, [::1]:4000",
                "🌐 Page: http://localhost:4000/",
                "📄 Page file: /opt/tw/share/tapwise/index.html (installed)",
                "💲 Prices: not found (looked at /srv/pricing.yaml, "
                "/opt/tw/share/tapwise/pricing.yaml)",
                "👉 Point the client at the proxy: ANTHROPIC_BASE_URL=http://localhost:4000 claude",
            }));
}

}  // namespace
}  // namespace tapwise

#include "upstream/url.h"

#include <gtest/gtest.h>

namespace tapwise::upstream {
namespace {

struct ParseCase {
  std::string text;
  std::string scheme;
  std::string host;
  std::string path;
  std::string raw_query;
};

TEST(ParseUrlTest, AcceptedForms) {
  const ParseCase cases[] = {
      {"https://api.anthropic.com", "https", "api.anthropic.com", "", ""},
      {"HTTP://Example.com:8080/prefix/", "http", "Example.com:8080", "/prefix/", ""},
      {"http://127.0.0.1:3000/a/b?beta=true&x=%20", "http", "127.0.0.1:3000", "/a/b",
       "beta=true&x=%20"},
      {"http://user:secret@host.example/p", "http", "host.example", "/p", ""},
      {"http://[::1]:8080/v1", "http", "[::1]:8080", "/v1", ""},
      {"http://host/a%20b", "http", "host", "/a b", ""},
      {"http://host/p#frag", "http", "host", "/p", ""},
      {"http://host:/p", "http", "host:", "/p", ""},
      // No scheme at all: a bare path, empty host; the callers reject it.
      {"api.example.com", "", "", "api.example.com", ""},
      {"//host.example/p", "", "host.example", "/p", ""},
      {"http:/only-path", "http", "", "/only-path", ""},
      {"http://", "http", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->raw_query, c.raw_query);
  }
}

TEST(ParseUrlTest, HostAndPortWithoutSchemeIsOpaque) {
  auto url = ParseUrl("localhost:3000");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "localhost");
  EXPECT_EQ(url->opaque, "3000");
  EXPECT_EQ(url->host, "");
}

TEST(ParseUrlTest, RejectedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://host\n/", "parse \"http://host\\n/\": net/url: invalid control character in URL"},
      {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://ho%zzst/", "parse \"http://ho%zzst/\": invalid URL escape \"%zz\""},
      {"http://ho%41st/", "parse \"http://ho%41st/\": invalid URL escape \"%41\""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://host/a%2", "parse \"http://host/a%2\": invalid URL escape \"%2\""},
      {"http://us{er@host/", "parse \"http://us{er@host/\": net/url: invalid userinfo"},
      {"1ab:c/d", "parse \"1ab:c/d\": first path segment in URL cannot contain colon"},
      {"http://host/#%zz", "parse \"http://host/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto url = ParseUrl(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), message);
  }
}

TEST(JoinPathCleanTest, JoinsAndCleans) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "/v1/messages", "/v1/messages"},
      {"/prefix/", "/v1/messages", "/prefix/v1/messages"},
      {"/prefix", "v1/messages/", "/prefix/v1/messages"},
      {"//a///b", "//c", "/a/b/c"},
      {"/a/./b", "./c/.", "/a/b/c"},
      {"/a/b", "../c", "/a/c"},
      {"/a", "../../../x", "/x"},
      {"", "", "/"},
      {"/", "/", "/"},
      {"/a/b", "..", "/a"},
      {"/a..b/", "/.c", "/a..b/.c"},
  };
  for (const auto& [base, path, want] : cases) {
    EXPECT_EQ(JoinPathClean(base, path), want) << "base=" << base << " path=" << path;
  }
}

TEST(EscapePathTest, EscapesWhatARequestLineCannotHold) {
  EXPECT_EQ(EscapePath("/v1/messages"), "/v1/messages");
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/keep-_.~$&+,:;=@"), "/keep-_.~$&+,:;=@");
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
}

TEST(EscapeQueryValueTest, KeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(EscapeQueryValue("claude-sonnet_4.5~"), "claude-sonnet_4.5~");
  EXPECT_EQ(EscapeQueryValue("a b&c=d/e?f#g%h+"), "a%20b%26c%3Dd%2Fe%3Ff%23g%25h%2B");
  EXPECT_EQ(EscapeQueryValue("\xc3\xa9"), "%C3%A9");
}

TEST(ComposeUrlTest, AddsQueryOnlyWhenPresent) {
  EXPECT_EQ(ComposeUrl("https", "api.example.com:8443", "/v1/x y", "beta=true"),
            "https://api.example.com:8443/v1/x%20y?beta=true");
  EXPECT_EQ(ComposeUrl("http", "h", "/p", ""), "http://h/p");
}

}  // namespace
}  // namespace tapwise::upstream

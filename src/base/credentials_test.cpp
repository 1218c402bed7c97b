#include "base/credentials.h"

#include <gtest/gtest.h>

namespace tapwise::base {
namespace {

TEST(CredentialsTest, RedactsKeysTokensAndSchemeValuesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain words stay", "plain words stay"},
      {"key sk-ant-api03-abcdefgh here", "key [REDACTED] here"},
      {"sk-short", "sk-short"},
      {"Authorization: Bearer abc.def-ghijk", "Authorization: Bearer [REDACTED]"},
      {"basic dXNlcjpwYXNzd29yZA==", "basic [REDACTED]"},
      {"a bearer of news", "a bearer of news"},  // too short to be a token
      {"jwt=eyJhbGciOi.eyJzdWIiOjF9.c2ln;", "jwt=[REDACTED];"},
      {"line\nsk-proj-1234567890\n", "line\n[REDACTED]\n"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(RedactCredentials(text), redacted) << text;
}

TEST(CredentialsTest, CredentialShapes) {
  EXPECT_TRUE(LooksLikeCredential("Bearer x"));
  EXPECT_TRUE(LooksLikeCredential("  basic abc"));
  EXPECT_TRUE(LooksLikeCredential("keys: sk-ant-abcdefghij"));
  EXPECT_TRUE(LooksLikeCredential("eyJa.eyJb.c"));
  EXPECT_FALSE(LooksLikeCredential("session-1234"));
  EXPECT_FALSE(LooksLikeCredential("eyJa.b"));
}

}  // namespace
}  // namespace tapwise::base

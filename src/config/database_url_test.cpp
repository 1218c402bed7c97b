#include "config/database_url.h"

#include <gtest/gtest.h>

namespace tapwise::config {
namespace {

TEST(DatabaseURLTest, PasswordsAreMaskedWhereverTheyStand) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"postgres://alice:s3cret@db.example:5432/tapwise?sslmode=require",
       "postgres://alice:***@db.example:5432/tapwise?sslmode=require"},
      {"postgresql://alice@db/tapwise", "postgresql://alice@db/tapwise"},
      {"postgres://db/tapwise", "postgres://db/tapwise"},
      // A password holding '@' and ':' (as some people write it, unencoded).
      {"postgres://bob:p@ss:word@db/x", "postgres://bob:***@db/x"},
      {"postgres://alice:@db/x", "postgres://alice:***@db/x"},
      {"postgres://db/x?user=a&password=hunter2&sslmode=verify-full",
       "postgres://db/x?user=a&password=***&sslmode=verify-full"},
      {"postgres://db/x?PASSWORD=hunter2#frag", "postgres://db/x?PASSWORD=***#frag"},
      {"postgres://u:pw@db?password=two", "postgres://u:***@db?password=***"},
      {"host=db user=alice password=s3cret sslmode=require",
       "host=db user=alice password=*** sslmode=require"},
      {"host=db password = 'with \\' quote and space' dbname=x", "host=db password = *** dbname=x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactDatabaseURL(c.url), c.shown) << c.url;
  }
}

TEST(DatabaseURLTest, OnlyPostgresSchemesSelectTheServer) {
  EXPECT_TRUE(IsPostgresURL("postgres://db/x"));
  EXPECT_TRUE(IsPostgresURL("PostgreSQL://db/x"));
  EXPECT_FALSE(IsPostgresURL(""));
  EXPECT_FALSE(IsPostgresURL("requests.db"));
  EXPECT_FALSE(IsPostgresURL("mysql://db/x"));
  EXPECT_FALSE(IsPostgresURL("host=db dbname=x"));
}

}  // namespace
}  // namespace tapwise::config

/*
 * Checks the header parser, the URL shortening and the error text of a failed send. The first two
 * tests call plain functions; the last makes a real connection attempt to a local port where
 * nothing listens.
 */
#include "telemetry/otlp_sender.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace tapwise::telemetry {
namespace {

TEST(OtlpSenderTest, HeadersAsTheStandardVariableWritesThem) {
  const http::Headers h =
      ParseOtlpHeaders(" api-key = s%3Dcret , x-team=core,broken, =nameless,empty=");
  // The value holds an encoded "=", which must come out decoded without being taken for the
  // separator.
  EXPECT_EQ(h.Get("Api-Key"), "s=cret");
  EXPECT_EQ(h.Get("X-Team"), "core");
  // Get gives "" for a header that is absent as well as for an empty one, so this line and the
  // next look alike: "broken" was skipped, "empty" was added.
  EXPECT_EQ(h.Get("Broken"), "");
  EXPECT_EQ(h.Get("Empty"), "");
  EXPECT_EQ(ParseOtlpHeaders("bad=%zz").Get("Bad"), "%zz");  // a malformed escape stays
}

TEST(OtlpSenderTest, ShownUrlsHoldNoUserInformationOrQuery) {
  // The cases cover a URL with nothing to hide, user information with a query, an "@" that belongs
  // to the path, and a host with no path after it.
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:4318/v1/traces", "http://localhost:4318/v1/traces"},
      {"https://user:pw@collector.example/v1/traces?key=1", "https://collector.example/v1/traces"},
      {"http://collector:4318/path@x", "http://collector:4318/path@x"},
      {"http://tok@collector", "http://collector"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(ShownURL(url), shown) << url;
}

TEST(OtlpSenderTest, AFailedExportNamesTheCollectorWithoutItsSecrets) {
  const int port = testing::FreePort();  // nothing listens there
  const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/v1/traces?k=s";
  OtlpSender sender(url, {}, std::chrono::milliseconds(2000));
  const SendOutcome outcome = sender.Send("{}");
  EXPECT_EQ(outcome.kind, SendOutcome::Kind::kRetry);
  // The address must survive the shortening, or the message would not say which collector failed.
  EXPECT_NE(outcome.error.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << outcome.error;
  EXPECT_EQ(outcome.error.find("pw"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("k=s"), std::string::npos) << outcome.error;
}

}  // namespace
}  // namespace tapwise::telemetry

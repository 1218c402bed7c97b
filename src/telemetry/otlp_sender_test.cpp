#include "telemetry/otlp_sender.h"

#include <gtest/gtest.h>

namespace tapwise::telemetry {
namespace {

TEST(OtlpSenderTest, HeadersAsTheStandardVariableWritesThem) {
  const http::Headers h =
      ParseOtlpHeaders(" api-key = s%3Dcret , x-team=core,broken, =nameless,empty=");
  EXPECT_EQ(h.Get("Api-Key"), "s=cret");
  EXPECT_EQ(h.Get("X-Team"), "core");
  EXPECT_EQ(h.Get("Broken"), "");
  EXPECT_EQ(h.Get("Empty"), "");
  EXPECT_EQ(ParseOtlpHeaders("bad=%zz").Get("Bad"), "%zz");  // a malformed escape stays
}

TEST(OtlpSenderTest, ShownUrlsHoldNoUserInformationOrQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:4318/v1/traces", "http://localhost:4318/v1/traces"},
      {"https://user:pw@collector.example/v1/traces?key=1", "https://collector.example/v1/traces"},
      {"http://collector:4318/path@x", "http://collector:4318/path@x"},
      {"http://tok@collector", "http://collector"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(ShownURL(url), shown) << url;
}

}  // namespace
}  // namespace tapwise::telemetry

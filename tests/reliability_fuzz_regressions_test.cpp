// Inputs found by fuzzing that once broke a property, kept as plain tests so that the
// normal build (without sanitizers) still notices when they break again.
#include <gtest/gtest.h>

#include <string>

#include "config/dotenv.h"
#include "provider/openai_stream.h"

namespace tapwise {
namespace {

std::string Translate(const std::vector<std::string>& lines) {
  provider::OpenAIStreamTranslation translation;
  std::string out;
  for (const auto& line : lines) {
    if (translation.Feed(line, out) != provider::OpenAIStreamTranslation::State::kRunning) break;
  }
  return out;
}

// Token counts and tool call indexes beyond the 64-bit range were converted with undefined
// behaviour (on x86 they came out as the most negative count). They saturate now.
TEST(FuzzRegressionTest, OpenAIStreamCountsBeyondTheIntegerRangeSaturate) {
  std::string out = Translate({
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1e+20,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
      R"(data: {"choices":[],"usage":{"prompt_tokens":1e+20,"completion_tokens":-1e+30}})",
      "data: [DONE]",
  });
  EXPECT_NE(out.find(R"("type":"tool_use")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("output_tokens":-9223372036854775808)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("input_tokens":9223372036854775807)"), std::string::npos) << out;
}

// A value that references itself twice doubles on every line: 786 bytes of .env once took
// the loader past any time-out. Expansion beyond 1 MiB now makes the file malformed.
TEST(FuzzRegressionTest, DotenvSelfDoublingReferencesAreBounded) {
  auto doubling = [](int lines) {
    std::string text = "A=xy\n";
    for (int i = 0; i < lines; ++i) text += "A=$A${A}\n";
    return text;
  };
  auto small = config::ParseDotenv(doubling(18));  // 512 KiB
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->at("A").size(), size_t{2} << 18);

  auto large = config::ParseDotenv(doubling(20));  // would be 2 MiB
  ASSERT_FALSE(large.has_value());
  EXPECT_NE(large.error().message().find("after expansion"), std::string::npos)
      << large.error().message();
}

}  // namespace
}  // namespace tapwise

// The program installed into a scratch prefix (make install PREFIX=... runs the same
// cmake --install) and started from "/": it finds its page and its prices under
// share/tapwise, says so, and serves both.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "json/parse.h"
#include "json/value.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/process.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Process;
using testing::Script;
using testing::TempDir;

constexpr char kAnswer[] =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-opus-5-6",)"
    R"("content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":1000000,"output_tokens":0}})";

TEST(InstallTest, AnInstalledProgramRunFromTheRootFindsItsPageAndPrices) {
  TempDir prefix;
  Process install(
      testing::ProcessOptions{TAPWISE_CMAKE_COMMAND,
                              "",
                              "/",
                              testing::BaseEnv("/"),
                              {},
                              {"--install", TAPWISE_BUILD_DIR, "--prefix", prefix.path()}});
  ASSERT_EQ(install.Wait(60s), 0) << install.Stdout() << install.Stderr();
  const std::string share = prefix.path() + "/share/tapwise";
  for (const char* file : {"/bin/tapwise", "/share/tapwise/index.html",
                           "/share/tapwise/pricing.yaml", "/share/tapwise/config.example.yaml",
                           "/share/tapwise/tapwise.service", "/share/doc/tapwise/README.md"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix.path() + file)) << file;
  }

  FakeUpstream upstream(Script::Json(200, kAnswer));
  TempDir data;
  const int port = testing::FreePort();
  auto env = testing::BaseEnv(data.path());
  env["PORT"] = std::to_string(port);
  env["DB_PATH"] = data.path() + "/requests.db";
  env["ANTHROPIC_FORWARD_URL"] = upstream.url();
  const std::string program = prefix.path() + "/bin/tapwise";
  Process proxy(testing::ProcessOptions{program, "tapwise", "/", env});
  ASSERT_TRUE(proxy.WaitForStdout("👉 Point the client", 10s)) << proxy.Stdout();
  EXPECT_NE(proxy.Stdout().find("📄 Page file: " + share + "/index.html (installed)"),
            std::string::npos)
      << proxy.Stdout();
  EXPECT_NE(proxy.Stdout().find("💲 Prices: " + share + "/pricing.yaml (installed), as of "),
            std::string::npos)
      << proxy.Stdout();

  auto page = testing::DoRequest(port, "GET", "/", {{"Host", "localhost"}}, "", 5s);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  // The client's default model is unlisted: priced at its family's newest price, marked.
  auto sent = testing::DoRequest(
      port, "POST", "/v1/messages",
      {{"Host", "localhost"}, {"Content-Type", "application/json"}, {"x-api-key", "sk-test"}},
      R"({"model":"claude-opus-5-6","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})",
      10s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->status, 200);
  auto listing = testing::DoRequest(port, "GET", "/api/requests?summary=true&facts=true",
                                    {{"Host", "localhost"}}, "", 5s);
  ASSERT_TRUE(listing.has_value());
  auto parsed = json::Parse(listing->body);
  ASSERT_TRUE(parsed.has_value()) << listing->body;
  const json::Value* rows = parsed->Find("requests");
  ASSERT_TRUE(rows != nullptr && rows->is_array() && rows->as_array().size() == 1) << listing->body;
  const json::Value& row = rows->as_array()[0];
  ASSERT_NE(row.Find("costUSD"), nullptr);
  EXPECT_TRUE(row.Find("costUSD")->is_number()) << listing->body;
  ASSERT_NE(row.Find("costEstimated"), nullptr);
  EXPECT_TRUE(row.Find("costEstimated")->as_bool()) << listing->body;

  proxy.Signal(SIGINT);
  EXPECT_EQ(proxy.Wait(10s), 0);
}

}  // namespace
}  // namespace tapwise

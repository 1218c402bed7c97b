// The built program run as a user runs it: banner, port conflicts, signals, exit statuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/proxy_process.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

// Lines of standard output with the "proxy: date time file:line: " prefix removed.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  // A newline at the very end adds no empty last line, so the result can be compared with a plain
  // list of messages.
  while (std::getline(in, line)) {
    // "proxy: 2026/12/20 05:11:34 app.cpp:42: message"
    size_t pos = line.find(": ", 7);
    // The search starts at 7, just past "proxy: ". The colons inside the time have no space after
    // them, so the first match is the one behind the line number: in the example it is at 37 and
    // the message starts at 39. A later ": " such as the one in "💾 Database: " stays in the
    // message. A line without a match is kept whole.
    lines.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
  }
  return lines;
}

// Unlike a helper with a separate start step, this one launches the program in its constructor, so
// everything the run needs must be in extra.
struct Proxy {
  TempDir dir;
  int port = testing::FreePort();
  std::unique_ptr<Process> process;

  Proxy() : Proxy(std::map<std::string, std::string>{}) {}
  // Entries of extra are applied last and replace the defaults. When a test overrides PORT, the
  // port member no longer names the port the program was given.
  explicit Proxy(std::map<std::string, std::string> extra) {
    auto env = testing::BaseEnv(dir.path());
    env["PORT"] = std::to_string(port);
    env["DB_PATH"] = dir.path() + "/requests.db";
    for (auto& [k, v] : extra) env[k] = v;
    process =
        std::make_unique<Process>(testing::ProcessOptions{TAPWISE_BINARY, "", dir.path(), env});
  }
};

TEST(StartupTest, PrintsBannerAndExitsCleanlyOnSigint) {
  Proxy proxy;
  ASSERT_TRUE(proxy.process->WaitForStdout("👉 Point the client", 10s));
  // Leaves time for output after the last banner line. Anything printed in this pause would fail
  // the exact comparison below.
  std::this_thread::sleep_for(200ms);
  proxy.process->Signal(SIGINT);
  auto status = proxy.process->Wait(10s);
  // An empty status means that the program did not end in time; stopping here keeps the next line
  // from reading a missing value.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  const std::string port = std::to_string(proxy.port);
  const std::string base = "http://localhost:" + port;
  // The complete output in order, from the database line to the exit line. A message added,
  // dropped or moved in the program needs the same change here.
  std::vector<std::string> want = {
      "🗿 SQLite database ready",
      "🚀 Tapwise Server running on " + base,
      "📡 API endpoints available at:",
      "   - POST " + base + "/v1/chat/completions (answers 400: this is an Anthropic proxy)",
      "   - POST " + base + "/v1/messages (Anthropic format)",
      "   - GET  " + base + "/v1/models",
      "   - GET  " + base + "/health",
      "🎨 Web UI available at:",
      "   - GET  " + base + "/ (Request Visualizer)",
      "   - GET  " + base + "/api/requests (Request API)",
      "🔍 All requests logged with comprehensive error handling",
      "🔗 Anthropic upstream: https://api.anthropic.com",
      "🔗 OpenAI upstream: https://api.openai.com",
      "💾 Database: " + proxy.dir.path() + "/requests.db",
      "💬 Conversations: " + proxy.dir.path() + "/.claude/projects",
      "👂 Listening on 127.0.0.1:" + port + ", [::1]:" + port,
      "🌐 Page: " + base + "/",
      "📄 Page file: " + std::string(TAPWISE_SOURCE_DIR) + "/index.html (repository)",
      "💲 Prices: " + std::string(TAPWISE_SOURCE_DIR) + "/pricing.yaml (repository), as of ",
      "👉 Point the client at the proxy: ANTHROPIC_BASE_URL=" + base + " claude",
      "🛑 Shutting down server...",
      "✅ Server exited",
  };
  std::vector<std::string> got = Messages(proxy.process->Stdout());
  // The price list's date changes with the list: only its place is checked.
  for (std::string& line : got) {
    // Cuts behind ", as of ", which is 8 characters long, so the date goes and the words stay. If
    // the words were missing, npos + 8 would wrap round to 7 and leave a stub that matches nothing
    // in the list.
    if (line.starts_with("💲 Prices: ")) line = line.substr(0, line.find(", as of ") + 8);
  }
  EXPECT_EQ(got, want);
  // Messages also accepts lines without a prefix, so the prefix is checked on the raw output, at
  // its beginning.
  EXPECT_TRUE(proxy.process->Stdout().starts_with("proxy: ")) << proxy.process->Stdout();
}

TEST(StartupTest, RequestLogWrittenToAFileHasNoColourCodes) {
  Proxy proxy;
  ASSERT_TRUE(proxy.process->WaitForStdout("👉 Point the client", 10s));
  auto health = testing::DoRequest(proxy.port, "GET", "/health", {{"Host", "localhost"}}, "", 5s);
  ASSERT_TRUE(health.has_value()) << health.error().message();
  // The log line may arrive after the client has its answer, so it is waited for. It also ensures
  // that the search for colour codes below does not pass merely because nothing was logged.
  ASSERT_TRUE(proxy.process->WaitForStderr("GET /health ", 5s));
  EXPECT_NE(proxy.process->Stderr().find("GET /health 200 OK ("), std::string::npos)
      << proxy.process->Stderr();
  // The escape character begins every terminal colour sequence, so its absence rules out all of
  // them.
  EXPECT_EQ(proxy.process->Stderr().find('\x1b'), std::string::npos) << proxy.process->Stderr();
}

TEST(StartupTest, PortInUseFailsBeforeTheBannerNamingTheAddressAndTheSetting) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, which makes bind pick a free one; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  // The socket stays open until the program has ended, so the port is taken for the whole attempt.
  // Only the IPv4 loopback address is occupied, and that alone must stop the start.
  Proxy proxy(std::map<std::string, std::string>{{"PORT", port}});
  auto status = proxy.process->Wait(10s);
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string out = proxy.process->Stdout();
  EXPECT_NE(out.find("❌ Server failed to start: cannot listen on 127.0.0.1:" + port),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("PORT or server.port"), std::string::npos) << out;
  // Nothing claims to run, and nothing was written.
  EXPECT_EQ(out.find("🚀"), std::string::npos) << out;
  // The database path is a usable one here, so a missing file shows that the address is claimed
  // before the database is created.
  EXPECT_FALSE(std::filesystem::exists(proxy.dir.path() + "/requests.db"));
}

TEST(StartupTest, UnopenableDatabaseIsFatal) {
  // SQLite creates a missing file but not a missing folder, so this path cannot be opened.
  Proxy proxy(std::map<std::string, std::string>{{"DB_PATH", "/nonexistent-dir/requests.db"}});
  auto status = proxy.process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(proxy.process->Stdout().find(
                "❌ Failed to initialize SQLite storage: failed to create tables: "),
            std::string::npos)
      << proxy.process->Stdout();
  // Searched for separately because the reason given between the two parts is not pinned down by
  // this test.
  EXPECT_NE(proxy.process->Stdout().find("/nonexistent-dir/requests.db; set DB_PATH or "
                                         "storage.db_path"),
            std::string::npos)
      << proxy.process->Stdout();
  EXPECT_EQ(proxy.process->Stdout().find("🚀"), std::string::npos);
}

TEST(StartupTest, SigtermAlsoShutsDownAndRepeatedSignalsAreHarmless) {
  Proxy proxy;
  // This line comes before the end of the banner, so the signals may arrive while the rest is
  // still being printed.
  ASSERT_TRUE(proxy.process->WaitForStdout("🔍 All requests logged", 10s));
  // The signals follow each other without a wait. Left to its default action, any of them would
  // kill the process before it could print its exit line.
  proxy.process->Signal(SIGTERM);
  proxy.process->Signal(SIGTERM);
  proxy.process->Signal(SIGINT);
  auto status = proxy.process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(proxy.process->Stdout().find("✅ Server exited"), std::string::npos);
}

TEST(StartupTest, ShutdownWaitsForAStreamInFlightAndASecondSignalDoesNotCutIt) {
  std::vector<std::string> events;
  for (int i = 0; i < 6; ++i) {
    events.push_back(
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
        "\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n");
  }
  // The pause keeps the stream going while the signals are sent. If all events came at once, it
  // could be over before the shutdown began.
  testing::FakeUpstream upstream(testing::Script::Events(events, 300ms));
  testing::ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start({{"ANTHROPIC_FORWARD_URL", upstream.url()}}));

  auto client = testing::HttpTestClient::Connect(proxy.port());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Send(
      "POST", "/v1/messages", {{"Host", "localhost"}, {"Content-Type", "application/json"}},
      R"({"model":"claude-sonnet-4","max_tokens":8,"stream":true,"messages":[]})"));
  ASSERT_TRUE((*client)->ReadHead(10s).has_value());
  // Reading one line proves that the body has begun before the first signal. That line is "event:
  // content_block_delta", so the first event's "data: " line is still unread and counts below.
  ASSERT_TRUE((*client)->ReadBodyLine(5s).has_value());

  proxy.process().Signal(SIGINT);
  // Waiting for this message makes sure that the next signals land during the shutdown rather than
  // before it.
  ASSERT_TRUE(proxy.process().WaitForStdout("🛑 Shutting down server...", 5s));
  proxy.process().Signal(SIGINT);
  proxy.process().Signal(SIGTERM);

  std::string rest;
  // The 5s limit applies to each piece, not to the whole body. A connection cut by the shutdown
  // would fail the assertion inside the loop or leave the count short.
  while (!(*client)->BodyDone()) {
    auto piece = (*client)->ReadBodySome(5s);
    ASSERT_TRUE(piece.has_value()) << piece.error().message();
    rest += *piece;
  }
  size_t events_seen = 0;
  // Counted on the joined text, since a piece may end in the middle of "data: ". Stepping one
  // character past each match finds the next, giving 6 for the six events.
  for (size_t pos = 0; (pos = rest.find("data: ", pos)) != std::string::npos; ++pos) ++events_seen;
  EXPECT_EQ(events_seen, events.size()) << "every event reached the client";

  auto status = proxy.process().Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(proxy.process().Stdout().find("✅ Server exited"), std::string::npos);
  // New connections are refused once the shutdown has begun.
  EXPECT_FALSE(
      testing::DoRequest(proxy.port(), "GET", "/health", {{"Host", "localhost"}}, "", 500ms)
          .has_value());
}

}  // namespace
}  // namespace tapwise

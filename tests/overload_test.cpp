// Overload through the built binary: the connection limit answers 503, running out of file
// descriptors leaves /health answering, and a thread that cannot be started costs one
// connection, never the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/managed_proxy.h"
#include "support/process.h"
#include "support/reliability.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::HttpTestClient;
using testing::ManagedProxy;

namespace rel = testing::reliability;

using Clients = std::vector<std::unique_ptr<HttpTestClient>>;

// Connections that send nothing: each holds a descriptor and a thread in the proxy.
Clients OpenIdle(int port, int count) {
  Clients clients;
  for (int i = 0; i < count; ++i) {
    auto client = HttpTestClient::Connect(static_cast<uint16_t>(port));
    if (!client) break;
    clients.push_back(std::move(*client));
  }
  return clients;
}

// GET /health until it answers 200 (or the time runs out); the last status seen.
int HealthEventually(int port, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  int status = 0;
  do {
    auto resp = DoRequest(static_cast<uint16_t>(port), "GET", "/health", {}, "", 5s);
    status = resp ? resp->status : 0;
    if (status == 200) return status;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return status;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::string LimitsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(OverloadTest, ConnectionsBeyondTheLimitGet503) {
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(), {{"MAX_CONNECTIONS", "4"}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stdout() << proxy.Stderr();
  // The start-up check's connection must be gone before the slots are counted: wait until
  // no connection thread is left, then until the four idle ones have theirs.
  const long idle_level = proxy.SettledThreadCount();
  ASSERT_TRUE(proxy.WaitThreadsAtMost(idle_level, 10s));
  Clients idle = OpenIdle(proxy.port(), 4);
  ASSERT_EQ(idle.size(), 4u);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       proxy.ThreadCount() < idle_level + 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(proxy.ThreadCount(), idle_level + 4);
  auto refused = DoRequest(static_cast<uint16_t>(proxy.port()), "GET", "/health", {}, "", 10s);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  EXPECT_EQ(refused->body,
            R"({"type":"error","error":{"type":"api_error","message":"Too many connections"}})"
            "\n");
  idle.pop_back();
  EXPECT_EQ(HealthEventually(proxy.port(), 20s), 200);
  EXPECT_NE(proxy.Stderr().find("connection limit of 4 reached"), std::string::npos)
      << proxy.Stderr();
}

TEST(OverloadTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  testing::TempDir dir;
  auto env = testing::BaseEnv(dir.path());
  env["PORT"] = std::to_string(testing::FreePort());
  env["DB_PATH"] = dir.path() + "/requests.db";
  testing::ProcessOptions options{TAPWISE_BINARY, "", dir.path(), env};
  options.limits = {{RLIMIT_NOFILE, 256, 2048}};
  testing::Process proxy(options);
  ASSERT_EQ(HealthEventually(std::stoi(env["PORT"]), 20s), 200) << proxy.Stderr();
  std::string limits = LimitsOf(proxy.pid());
  EXPECT_NE(limits.find("Max open files            2048                 2048"), std::string::npos)
      << limits;
}

// The limit is lowered under the running proxy (below what it raised itself to), then more
// idle connections come than it has descriptors for.
TEST(OverloadTest, HealthAnswersWhileDescriptorsAreExhausted) {
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(), {{"MAX_CONNECTIONS", "0"}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stdout() << proxy.Stderr();
  size_t open_now = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(proxy.pid()) + "/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++open_now;
  }
  rlimit low{open_now + 40, open_now + 40};
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  Clients idle = OpenIdle(proxy.port(), 120);
  ASSERT_EQ(idle.size(), 120u);
  for (int round = 0; round < 3; ++round) {
    auto health = DoRequest(static_cast<uint16_t>(proxy.port()), "GET", "/health", {}, "", 20s);
    ASSERT_TRUE(health) << "round " << round << ": " << health.error().message() << "\n"
                        << proxy.Stderr();
    EXPECT_EQ(health->status, 200) << round;
  }
  EXPECT_TRUE(proxy.running());
  std::string log = proxy.Stderr();
  EXPECT_NE(log.find("out of file descriptors"), std::string::npos) << log;
  std::cout << "[ measure  ] " << CountOf(log, "out of file descriptors")
            << " descriptor shortage line(s) logged\n";
  // Once the crowd leaves, everything is served as before.
  idle.clear();
  EXPECT_EQ(HealthEventually(proxy.port(), 20s), 200);
  auto models = DoRequest(static_cast<uint16_t>(proxy.port()), "GET", "/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
}

// As an unprivileged user under a small process limit, many connections at once: those
// whose thread cannot start are closed, the process lives on and logs once a second.
TEST(OverloadTest, AThreadThatCannotStartCostsOneConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to run the proxy as another user";
  testing::TempDir dir;
  testing::FakeUpstream upstream(testing::Script::Json(200, rel::kWholeAnswer));
  constexpr uid_t kUser = 64917;  // no other process runs as this user
  const std::string program = dir.path() + "/tapwise";
  std::filesystem::copy_file(TAPWISE_BINARY, program);
  ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
  auto env = testing::BaseEnv(dir.path());
  const int port = testing::FreePort();
  env["PORT"] = std::to_string(port);
  env["DB_PATH"] = dir.path() + "/requests.db";
  env["ANTHROPIC_FORWARD_URL"] = upstream.url();
  constexpr uint64_t kThreads = 48;
  testing::ProcessOptions options{program, "", dir.path(), env};
  options.limits = {{RLIMIT_NPROC, kThreads, kThreads}};
  options.run_as = std::make_pair(gid_t{kUser}, kUser);
  testing::Process proxy(options);
  ASSERT_EQ(HealthEventually(port, 20s), 200) << proxy.Stderr();

  // Far more connections than threads, each with a request, at once; half of them are
  // recorded (the recorder must cope with the shortage too).
  Clients clients = OpenIdle(port, 3 * kThreads);
  ASSERT_EQ(clients.size(), 3 * kThreads);
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(clients[i]->Send("GET", "/health"));
    } else {
      ASSERT_TRUE(clients[i]->Send("POST", "/v1/messages", rel::JsonHeaders(),
                                   rel::MessagesBody("under-pressure", false)));
    }
  }
  int ok = 0, refused = 0, closed = 0;
  for (auto& c : clients) {
    auto resp = c->ReadResponse(20s);
    if (!resp) {
      ++closed;
    } else if (resp->status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(resp->status, 503) << resp->body;
      ++refused;
    }
  }
  std::cout << "[ measure  ] " << ok << " served, " << refused << " answered 503, " << closed
            << " closed\n";
  EXPECT_GT(ok, 0);
  EXPECT_GT(refused + closed, 0) << "the thread limit was never reached";
  ASSERT_FALSE(proxy.Wait(0ms)) << "the proxy died:\n" << proxy.Stderr();
  clients.clear();
  EXPECT_EQ(HealthEventually(port, 20s), 200);

  std::string log = proxy.Stderr();
  size_t lines = CountOf(log, "cannot start a connection thread");
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LT(static_cast<int>(lines), refused + closed) << "one line per failure:\n" << log;
}

}  // namespace
}  // namespace tapwise

/*
 * Exercises the routing of requests to providers, from the text helpers, which run through tables
 * of inputs and expected results, up to a whole router built on agent definition files. The
 * fixture supplies a temporary working directory and HOME, a table of fake providers and a logger
 * whose lines are captured. A test usually writes agent files, builds the router with mappings
 * from agent name to model, then hands requests to DetermineRoute and compares provider pointer,
 * target model and log lines. Files go in before the build because definitions are read there;
 * later edits are picked up through ReloadIfChanged, at the end also while other threads route.
 */
#include "service/model_router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "support/process.h"

namespace tapwise::service {
namespace {

// Routing only selects a provider, and the tests compare its address, so nothing here has to
// forward. ForwardRequest returns an error instead of a made-up response, so a call by mistake
// would show up as a failure.
class FakeProvider final : public provider::Provider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}
  base::Result<provider::ProviderResponse> ForwardRequest(const http::ContextPtr&,
                                                          http::Request&) override {
    return base::Fail("not used");
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// Both the bare prefix and longer names must match, so "o" and "o3-mini" each give openai. Names
// that start with none of claude, gpt or o fall back to anthropic, the empty one included; "GPT-4"
// ends there too because the comparison respects letter case.
TEST(GetProviderNameForModelTest, ByPrefix) {
  struct Case {
    std::string model;
    std::string provider;
  } cases[] = {
      {"claude-sonnet-4-5", "anthropic"},
      {"claude", "anthropic"},
      {"gpt-4o", "openai"},
      {"gpt", "openai"},
      {"o3-mini", "openai"},
      {"o", "openai"},
      {"Claude-x", "anthropic"},  // letter case matters: no "claude" prefix
      {"GPT-4", "anthropic"},
      {"", "anthropic"},
      {"llama-3", "anthropic"},
      {"x-claude", "anthropic"},
  };
  // Streaming the input into the assertion names the failing row, which the line number alone
  // would not do inside a loop.
  for (const auto& c : cases) EXPECT_EQ(getProviderNameForModel(c.model), c.provider) << c.model;
}

// The cut needs a line feed directly before "Notes:", with that exact capital. "You are a
// reviewer.\n\nNotes:\n- one\nNotes: two" is cut at the first such line, and trimming then removes
// the line feed left over. With "\nNotes: everything" nothing stands before the cut, so the result
// is empty.
TEST(ExtractStaticPromptTest, CutsAtFirstNotesLineAndTrims) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"You are a reviewer.", "You are a reviewer."},
      {"  \n\tYou are a reviewer.\n\n ", "You are a reviewer."},
      {"You are a reviewer.\nNotes: be brief", "You are a reviewer."},
      {"You are a reviewer.\n\nNotes:\n- one\nNotes: two", "You are a reviewer."},
      {"Keep it.\nNotes:", "Keep it."},
      {"Notes: at the start stays", "Notes: at the start stays"},  // no line feed in front
      {"Inline Notes: stay", "Inline Notes: stay"},
      {"Lower\nnotes: stay", "Lower\nnotes: stay"},
      {"\nNotes: everything", ""},
      {"\xc2\xa0Unicode blanks\xe3\x80\x80", "Unicode blanks"},  // U+00A0 and U+3000
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractStaticPrompt(c.in), c.out) << c.in;
}

// Sixteen hex digits are the first 8 bytes of the digest. The router keys its prompt table by this
// hash, so the fixed values also pin that the raw UTF-8 bytes are hashed, as the row with an
// accented letter shows.
TEST(HashStringTest, First16HexOfSHA256) {
  struct Case {
    std::string in;
    std::string hash;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea"},
      {"", "e3b0c44298fc1c14"},
      {"You are a code reviewer.", "e9ad20798df06f6c"},
      {"caf\xc3\xa9", "850f7dc43910ff89"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashString(c.in), c.hash) << c.in;
}

// Contains the marker "You are Claude Code" that the two-block rule looks for in the first system
// block.
constexpr char kIdentity[] = "You are Claude Code, Anthropic's official CLI for Claude.";
// Two paragraphs on purpose: a block holding just the first sentence must not match, which the
// "other prompt" row below relies on.
constexpr char kReviewerPrompt[] = "You are a code reviewer.\n\nReport every defect you find.";
// Starts with "claude", so a request that matches no agent falls back to anthropic with this name
// unchanged.
constexpr char kRequested[] = "claude-sonnet-4";

// Collects the messages a logger prints, without the "proxy: <date> <time> file:line: " frame.
class CapturedLogger {
 public:
  // The sink captures this, so the object has to stay at one address while logger_ can still
  // print.
  CapturedLogger() : logger_(base::Logger::Style::kStartup, -1) {
    logger_.SetColour(true);  // as on a terminal
    logger_.SetSink([this](std::string_view line) {
      // The sink may run on a thread that is routing while the test reads the lines, hence the
      // lock here and in the readers.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  base::Logger& logger() { return logger_; }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // Two searches find the end of the frame. In "proxy: D T model_router.cpp:42: hello" the
      // colon before 42 has no blank after it, so the first ": " found from the file name on is
      // the one after 42. Colons in the time or in the message do no harm.
      size_t pos = line.find(" model_router.cpp:");
      size_t colon = pos == std::string::npos ? pos : line.find(": ", pos + 1);
      // The prefix test comes first, so back() is not reached for an empty line. A line without
      // the expected frame is kept in marked form, which makes the comparison fail visibly instead
      // of losing the line.
      if (!line.starts_with("proxy: ") || colon == std::string::npos || line.back() != '\n') {
        out.push_back("<unframed: " + line + ">");
        continue;
      }
      // Skips the two characters of ": " and drops the closing line feed. The length is size -
      // (colon + 2) - 1, which is 0 for an empty message, so blank table lines come out as "".
      out.push_back(line.substr(colon + 2, line.size() - colon - 3));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared after mu_ and lines_ so that it is destroyed before them; its sink uses both.
  base::Logger logger_;
};

// Each string becomes one text block, in order, and an empty list gives a request without a system
// prompt. The order and number of blocks matter to the matching rules.
model::AnthropicRequest Request(std::vector<std::string> system, std::string model = kRequested) {
  model::AnthropicRequest r;
  r.Model = std::move(model);
  for (auto& text : system) r.System.push_back({std::move(text), "text", std::nullopt});
  return r;
}

// Wraps a prompt in front matter closed by a "---" line, the form from which a prompt is loaded.
// The blank line before the body and the line feed after it are trimmed away on loading, so
// requests can use the bare body.
std::string AgentFile(std::string_view body) {
  return "---\nname: agent\ndescription: does things\ntools: Read, Grep\n---\n\n" +
         std::string(body) + "\n";
}

// Each test runs in a temporary working directory with a temporary HOME; both are restored.
class ModelRouterTest : public ::testing::Test {
 protected:
  // The old directory and HOME are saved before either is replaced. An unset HOME leaves old_home_
  // empty, which TearDown tells apart from a HOME set to an empty string.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    std::filesystem::current_path(work_.path());
    setenv("HOME", home_.path().c_str(), 1);
    providers_["anthropic"] = std::make_unique<FakeProvider>("anthropic");
    providers_["openai"] = std::make_unique<FakeProvider>("openai");
  }
  void TearDown() override {
    // Leaves the temporary directory before the work_ member, destroyed after TearDown, goes away.
    std::filesystem::current_path(old_cwd_);
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  void WorkAgent(const std::string& name, const std::string& content) {
    work_.Write(".claude/agents/" + name + ".md", content);
  }
  void HomeAgent(const std::string& name, const std::string& content) {
    home_.Write(".claude/agents/" + name + ".md", content);
  }

  // Reads whatever agent files exist at this moment and prints the startup table or warnings to
  // log_, so tests interested only in routing messages clear the log afterwards.
  std::unique_ptr<ModelRouter> Build(std::map<std::string, std::string> mappings) {
    config_.Subagents.Mappings = std::move(mappings);
    return NewModelRouter(config_, providers_, log_.logger());
  }

  provider::Provider* anthropic() { return providers_["anthropic"].get(); }
  provider::Provider* openai() { return providers_["openai"].get(); }

  // Expects the request to be served at `provider` under `target`, the requested model kept.
  void ExpectRoute(const ModelRouter& router, const model::AnthropicRequest& req,
                   provider::Provider* provider, const std::string& target) {
    auto d = router.DetermineRoute(req);
    // ASSERT returns from this helper only, not from the calling test. It guards the dereferences
    // below; the test itself goes on with its next step.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->Provider, provider);
    EXPECT_EQ(d->OriginalModel, req.Model);
    EXPECT_EQ(d->TargetModel, target);
  }

  testing::TempDir work_;
  testing::TempDir home_;
  config::Config config_;
  ProviderTable providers_;
  CapturedLogger log_;

 private:
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_home_;
};

// An agent's prompt is recognised by hash: the request needs exactly two system blocks, the first
// containing the marker and the second reducing to the agent's prompt once notes and outer blanks
// are removed. The rows vary one of these conditions at a time.
TEST_F(ModelRouterTest, SubagentRuleOfTwoSystemBlocks) {
  WorkAgent("reviewer", AgentFile(kReviewerPrompt));
  auto router = Build({{"reviewer", "gpt-4o"}});
  ASSERT_EQ(router->customAgentPrompts()->size(), 1u);
  // Valid only because the size was asserted to be 1; begin() of an empty table could not be
  // dereferenced.
  const auto& def = router->customAgentPrompts()->begin()->second;
  EXPECT_EQ(def.Name, "reviewer");
  EXPECT_EQ(def.TargetModel, "gpt-4o");
  EXPECT_EQ(def.TargetProvider, "openai");
  EXPECT_EQ(def.FullPrompt, kReviewerPrompt);
  EXPECT_EQ(router->customAgentPrompts()->begin()->first, hashString(kReviewerPrompt));

  const std::string p = kReviewerPrompt;
  // A blank before "\nNotes:" keeps the prompt from matching by its beginning alone, so
  // these rows see only the two-block rule.
  const std::string only_two_block_rule = p + " \nNotes: be terse";
  struct Case {
    std::string name;
    std::vector<std::string> system;
    bool routed;
  } cases[] = {
      {"exact", {kIdentity, p}, true},
      {"notes appended", {kIdentity, p + "\nNotes: use absolute paths"}, true},
      {"extra blank space", {kIdentity, "\n\n   " + p + "  \t\n"}, true},
      {"blank before notes", {kIdentity, only_two_block_rule}, true},
      {"marker inside first block",
       {"Hi. You are Claude Code, really.", only_two_block_rule},
       true},
      {"one block", {only_two_block_rule}, false},
      {"three blocks", {kIdentity, only_two_block_rule, "tail"}, false},
      {"no marker", {"You are a helpful assistant.", only_two_block_rule}, false},
      {"marker letter case", {"you are claude code", only_two_block_rule}, false},
      {"other prompt", {kIdentity, "You are a code reviewer."}, false},
      {"no system", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the startup table and the previous row's message, so the exact comparisons below see
    // one request's output.
    log_.clear();
    auto req = Request(c.system);
    if (c.routed) {
      ExpectRoute(*router, req, openai(), "gpt-4o");
      EXPECT_EQ(log_.messages(),
                std::vector<std::string>{"\x1b[36mclaude-sonnet-4\x1b[0m → \x1b[32mgpt-4o\x1b[0m"});
    } else {
      ExpectRoute(*router, req, anthropic(), kRequested);
      // A fallback keeps the requested model and therefore logs nothing; only a change of model is
      // reported.
      EXPECT_TRUE(log_.messages().empty());
    }
  }
}

// The target's provider comes from the mapped model's own prefix, so a mapping need not leave
// anthropic. Only the model name changes here.
TEST_F(ModelRouterTest, MappingToAnotherClaudeModelStaysAtAnthropic) {
  WorkAgent("reviewer", AgentFile(kReviewerPrompt));
  auto router = Build({{"reviewer", "claude-opus-4"}});
  ExpectRoute(*router, Request({kIdentity, kReviewerPrompt}), anthropic(), "claude-opus-4");
}

// With no mappings the agent prompt in the request has no effect, and the prefix rule alone
// decides. The model reaches the provider unchanged, even when it is empty or unknown.
TEST_F(ModelRouterTest, FallbackFollowsTheRequestedModel) {
  auto router = Build({});
  struct Case {
    std::string model;
    bool openai;
  } cases[] = {{"claude-3-haiku", false}, {"gpt-4o-mini", true}, {"o3-mini", true},
               {"Claude-x", false},       {"", false},           {"mistral", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ExpectRoute(*router, Request({kIdentity, kReviewerPrompt}, c.model),
                c.openai ? openai() : anthropic(), c.model);
  }
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ModelRouterTest, MissingProvidersAreErrors) {
  WorkAgent("reviewer", AgentFile(kReviewerPrompt));
  // Removed before the build, so the mapping to gpt-4o is loaded but has no provider to go to.
  providers_.erase("openai");
  auto router = Build({{"reviewer", "gpt-4o"}});
  // A matched agent whose provider is missing yields an error, not a silent fallback to anthropic.
  // The two messages differ: this one names the provider and the target model, the fallback below
  // only the requested model.
  auto routed = router->DetermineRoute(Request({kIdentity, kReviewerPrompt}));
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error().message(), "provider openai not found for model gpt-4o");

  auto fallback = router->DetermineRoute(Request({}, "o1"));
  ASSERT_FALSE(fallback.has_value());
  EXPECT_EQ(fallback.error().message(), "no provider found for model o1");
}

// Both files define the same agent name, and only the working directory's prompt is registered.
// The home prompt then counts as unknown text and its request keeps the requested model.
TEST_F(ModelRouterTest, WorkingDirectoryFileWinsOverHome) {
  WorkAgent("reviewer", AgentFile("You are the local reviewer."));
  HomeAgent("reviewer", AgentFile("You are the home reviewer."));
  auto router = Build({{"reviewer", "gpt-4o"}});
  ExpectRoute(*router, Request({kIdentity, "You are the local reviewer."}), openai(), "gpt-4o");
  ExpectRoute(*router, Request({kIdentity, "You are the home reviewer."}), anthropic(), kRequested);
}

// A file that yields no prompt does not hide a usable one of the same name: the search moves on to
// HOME.
TEST_F(ModelRouterTest, WorkingDirectoryFileWithoutSeparatorLetsHomeFileCount) {
  WorkAgent("reviewer", "You are the local reviewer, without front matter.\n");
  HomeAgent("reviewer", AgentFile("You are the home reviewer."));
  auto router = Build({{"reviewer", "gpt-4o"}});
  ExpectRoute(*router, Request({kIdentity, "You are the home reviewer."}), openai(), "gpt-4o");
}

// The opening fence at the very start has no line feed before it and does not count, so the first
// separator is the one closing the front matter. A further "---" line ends the prompt, which keeps
// "Appendix" out. With CRLF line ends no separator is found, and nothing is loaded.
TEST_F(ModelRouterTest, PromptIsTheTextBetweenFirstAndSecondSeparator) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> prompt;  // nullopt: not loaded
  } cases[] = {
      {"front matter", "---\nname: a\n---\nBody one.\n", "Body one."},
      {"later rule ends it", "---\nname: a\n---\n\nBody one.\n---\nAppendix\n", "Body one."},
      {"no front matter", "Intro line\n---\n  Body two.  \n", "Body two."},
      {"notes cut", "---\nname: a\n---\nBody three.\nNotes: later\n", "Body three."},
      {"opening fence only", "---\nname: a\ndescription: b\n", std::nullopt},
      {"crlf line ends", "---\r\nname: a\r\n---\r\nBody four.\r\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkAgent("a", c.content);
    // A new router for each row, because the file of the same name has just been overwritten and
    // the build is what reads it.
    auto router = Build({{"a", "gpt-4o"}});
    if (!c.prompt) {
      EXPECT_TRUE(router->customAgentPrompts()->empty());
      continue;
    }
    ASSERT_EQ(router->customAgentPrompts()->size(), 1u);
    EXPECT_EQ(router->customAgentPrompts()->begin()->second.FullPrompt, *c.prompt);
  }
}

// Complements the CRLF row above: the file exists, so the warning says that it holds no prompt
// rather than that it is missing, and the request falls back.
TEST_F(ModelRouterTest, CRLFFileIsNotRouted) {
  WorkAgent("reviewer", "---\r\nname: reviewer\r\n---\r\nYou are a reviewer.\r\n");
  auto router = Build({{"reviewer", "gpt-4o"}});
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{
                "⚠️  Subagent reviewer → gpt-4o: .claude/agents/reviewer.md holds no prompt "
                "after a "
                "front matter closed by a --- line (LF line ends); its requests are not rerouted"});
  ExpectRoute(*router, Request({kIdentity, "You are a reviewer."}), anthropic(), kRequested);
}

// The eight lines are a blank, the title, a rule, two agent rows, a rule, a blank and one warning.
// The ghost agent has no file, so it gets a warning instead of a row and is absent from the prompt
// table.
TEST_F(ModelRouterTest, StartupTableListsLoadedAgentsAndWarnsOfMissingOnes) {
  WorkAgent("reviewer", AgentFile(kReviewerPrompt));
  HomeAgent("planner", AgentFile("You plan work."));
  auto router = Build({{"reviewer", "gpt-4o"}, {"planner", "claude-opus-4"}, {"ghost", "o3"}});
  EXPECT_EQ(router->customAgentPrompts()->size(), 2u);

  std::string rule;
  for (int i = 0; i < 38; ++i) rule += "\u2500";
  auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "🤖 Subagent Model Mappings:");
  EXPECT_EQ(lines[2], rule);
  // Agent rows come in no particular order; each says where its definition was found.
  EXPECT_EQ(
      (std::set<std::string>{lines[3], lines[4]}),
      (std::set<std::string>{
          "   \x1b[36mreviewer\x1b[0m \u2192 \x1b[32mgpt-4o\x1b[0m  (.claude/agents/reviewer.md)",
          "   \x1b[36mplanner\x1b[0m \u2192 \x1b[32mclaude-opus-4\x1b[0m  (" + home_.path() +
              "/.claude/agents/planner.md)"}));
  EXPECT_EQ(lines[5], rule);
  EXPECT_EQ(lines[6], "");
  EXPECT_TRUE(lines[7].starts_with("⚠️  Subagent ghost → o3: no ghost.md in ")) << lines[7];
}

TEST_F(ModelRouterTest, WithoutATerminalTheTableHasNoColourCodes) {
  WorkAgent("reviewer", AgentFile(kReviewerPrompt));
  // Must come before Build, which prints the table; the captured logger starts with colour on.
  log_.logger().SetColour(false);
  auto router = Build({{"reviewer", "gpt-4o"}});
  auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "   reviewer → gpt-4o  (.claude/agents/reviewer.md)");
  log_.clear();
  ExpectRoute(*router, Request({"You are Claude Code.", kReviewerPrompt}), openai(), "gpt-4o");
  EXPECT_EQ(log_.messages(), std::vector<std::string>{std::string(kRequested) + " → gpt-4o"});
}

// The second body loses its leading blanks and its notes, leaving "You are twins." as in the
// first. Equal text gives an equal hash and so a single entry.
TEST_F(ModelRouterTest, AgentsWithEqualPromptsAreStoredOnce) {
  WorkAgent("first", AgentFile("You are twins."));
  WorkAgent("second", AgentFile("  You are twins.\nNotes: differ only here"));
  auto router = Build({{"first", "gpt-4o"}, {"second", "gpt-4o-mini"}});
  ASSERT_EQ(router->customAgentPrompts()->size(), 1u);
  auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 6u);  // one agent row
  // Which of the two agents is kept is left open; the printed row only has to agree with the
  // stored definition.
  const auto& def = router->customAgentPrompts()->begin()->second;
  EXPECT_TRUE(lines[3].starts_with("   \x1b[36m" + def.Name + "\x1b[0m → \x1b[32m" +
                                   def.TargetModel + "\x1b[0m  ("))
      << lines[3];
}

// An empty mapping list prints nothing at all, while a mapping without a file prints its warning
// but no empty table around it.
TEST_F(ModelRouterTest, NoTableWithoutLoadedAgentsAndOneWarningPerMissingMapping) {
  auto router = Build({});
  EXPECT_TRUE(router->customAgentPrompts()->empty());
  EXPECT_TRUE(log_.messages().empty());
  router = Build({{"ghost", "gpt-4o"}});
  EXPECT_TRUE(router->customAgentPrompts()->empty());
  auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "⚠️  Subagent ghost → gpt-4o: no ghost.md in ./.claude/agents, ~/.claude/agents or "
      "the .claude/agents of the projects in the client's logs; its requests are not "
      "rerouted");
}

// Current clients send a billing line, an identity line and the agent's prompt followed by
// paragraphs of their own.
TEST_F(ModelRouterTest, ThreeBlockRequestOfCurrentClientsRoutes) {
  // The stored prompt is only the beginning of the third block in the fixture, so the request
  // matches by prefix and not by the hash of the whole block.
  WorkAgent("code-reviewer",
            AgentFile("You are a meticulous code reviewer. Read the changes you are given and "
                      "report every defect you find.\n\nFocus on correctness first, then on "
                      "clarity and naming."));
  auto router = Build({{"code-reviewer", "gpt-4o"}});
  ASSERT_EQ(router->customAgentPrompts()->size(), 1u);
  log_.clear();

  // The test runs in a temporary working directory, so a path relative to it would not reach the
  // fixture.
  auto body = base::ReadFile(std::string(TAPWISE_SOURCE_DIR) +
                             "/tests/fixtures/subagent_three_blocks.json");
  ASSERT_TRUE(body.has_value()) << body.error().message();
  auto req = model::DecodeAnthropicRequest(*body);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  // Three blocks rule out the two-block match; this guards the fixture against an edit that would
  // test the other rule.
  ASSERT_EQ(req->System.size(), 3u);
  ExpectRoute(*router, *req, openai(), "gpt-4o");
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{
                "\x1b[36mclaude-sonnet-4-5-20250929\x1b[0m → \x1b[32mgpt-4o\x1b[0m"});
}

// After trimming, the prompt must be followed by a line feed or the end of the block. "You are a
// reviewer of poems" starts with the prompt but continues the same line, so it is another agent's
// text; a match in mid-block does not count either.
TEST_F(ModelRouterTest, BlockMatchesWhenItBeginsWithThePromptAsAWholeLine) {
  WorkAgent("poet", AgentFile("You are a reviewer"));
  auto router = Build({{"poet", "gpt-4o"}});
  const std::string billing = "x-anthropic-billing-header: cc_version=2.0.31; cc_entrypoint=cli";
  const std::string agent_identity =
      "You are an agent for Claude Code, Anthropic's official CLI for Claude.";
  struct Case {
    std::string third;
    bool routed;
  } cases[] = {
      {"You are a reviewer", true},
      {"  \n You are a reviewer \n ", true},
      {"You are a reviewer\n\nMessages from the agent that launched you come next.", true},
      {"You are a reviewer of poems", false},
      {"You are a reviewer of poems\n\nNotes: none", false},
      {"You are a reviewer.", false},
      {"Note: You are a reviewer\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third);
    auto req = Request({billing, agent_identity, c.third});
    ExpectRoute(*router, req, c.routed ? openai() : anthropic(), c.routed ? "gpt-4o" : kRequested);
  }
}

TEST_F(ModelRouterTest, ProjectDefinitionsRouteAndChangedFilesAreReadAgain) {
  testing::TempDir project;
  std::vector<std::string> folders;  // what the client's logs name, as the test changes it
  config_.Subagents.Mappings = {{"reviewer", "gpt-4o"}};
  // The lambda refers to folders, so assigning to that vector later changes what the router sees
  // at its next reload. The vector is declared before the router and so outlives it.
  auto router = NewModelRouter(config_, providers_, log_.logger(), [&] { return folders; });
  const auto reviewer = Request({kIdentity, kReviewerPrompt});
  ExpectRoute(*router, reviewer, anthropic(), kRequested);
  // Nothing has changed since the build, so the reload reports false; the calls below return true
  // because a folder or a file did change.
  EXPECT_FALSE(router->ReloadIfChanged());

  // The project shows up in the logs with its own definition.
  project.Write(".claude/agents/reviewer.md", AgentFile(kReviewerPrompt));
  folders = {project.path()};
  log_.clear();
  EXPECT_TRUE(router->ReloadIfChanged());
  ExpectRoute(*router, reviewer, openai(), "gpt-4o");
  auto lines = log_.messages();
  // Guards lines[3], the first agent row after the blank, the title and the rule.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[3].find("(" + project.path() + "/.claude/agents/reviewer.md)"), std::string::npos)
      << lines[3];

  // An edited prompt replaces the old one.
  project.Write(".claude/agents/reviewer.md", AgentFile("You review only tests, and say so."));
  EXPECT_TRUE(router->ReloadIfChanged());
  // The old prompt must stop matching, not merely be joined by the new one, so the earlier request
  // now falls back.
  ExpectRoute(*router, reviewer, anthropic(), kRequested);
  ExpectRoute(*router, Request({kIdentity, "You review only tests, and say so."}), openai(),
              "gpt-4o");

  // A removed file routes nothing, and the warning is back.
  std::filesystem::remove(project.path() + "/.claude/agents/reviewer.md");
  log_.clear();
  EXPECT_TRUE(router->ReloadIfChanged());
  EXPECT_TRUE(router->customAgentPrompts()->empty());
  ASSERT_EQ(log_.messages().size(), 1u);
  EXPECT_TRUE(log_.messages()[0].starts_with("⚠️  Subagent reviewer")) << log_.messages()[0];
}

// Unlike HOME, a project folder adds its definition even when the working directory has one of the
// same name. The prompts differ, so both are stored under the one mapping: two rows and five frame
// lines make seven.
TEST_F(ModelRouterTest, TheSameProjectDefinitionInEveryFolderIsPrintedOnceAndOnlyWhenItChanges) {
  testing::TempDir project;
  WorkAgent("reviewer", AgentFile(kReviewerPrompt));
  project.Write(".claude/agents/reviewer.md", AgentFile("Another reviewer's prompt."));
  config_.Subagents.Mappings = {{"reviewer", "gpt-4o"}};
  auto router = NewModelRouter(config_, providers_, log_.logger(),
                               [&] { return std::vector<std::string>{project.path()}; });
  // Both definitions route; the table lists both.
  EXPECT_EQ(router->customAgentPrompts()->size(), 2u);
  EXPECT_EQ(log_.messages().size(), 7u);
  ExpectRoute(*router, Request({kIdentity, "Another reviewer's prompt."}), openai(), "gpt-4o");
  // A file touched without a change of content reads again but prints nothing new.
  log_.clear();
  project.Write(".claude/agents/reviewer.md", AgentFile("Another reviewer's prompt."));
  // The content is identical, so only the file time can show a change. Setting it five seconds
  // ahead keeps that from depending on how finely the file system records time.
  std::filesystem::last_write_time(
      project.path() + "/.claude/agents/reviewer.md",
      std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  // True means that the definitions were read again, not that they differ; the empty log shows
  // that an equal table is not printed twice.
  EXPECT_TRUE(router->ReloadIfChanged());
  EXPECT_TRUE(log_.messages().empty());
}

// Four threads route without pause while this one removes and rewrites the definition. Each result
// must be one of the two valid routes, never an error or a half-built table.
TEST_F(ModelRouterTest, RoutesStayWholeWhileDefinitionsAreReadAgain) {
  testing::TempDir project;
  project.Write(".claude/agents/reviewer.md", AgentFile(kReviewerPrompt));
  config_.Subagents.Mappings = {{"reviewer", "gpt-4o"}};
  auto router = NewModelRouter(config_, providers_, log_.logger(),
                               [&] { return std::vector<std::string>{project.path()}; });
  std::atomic<bool> stop{false};
  // The threads only count bad results; the assertion is made once, after the joins.
  std::atomic<int> bad{0};
  std::vector<std::thread> routers;
  for (int t = 0; t < 4; ++t) {
    routers.emplace_back([&] {
      const auto req = Request({kIdentity, kReviewerPrompt});
      while (!stop.load()) {
        auto d = router->DetermineRoute(req);
        // Either table is whole: the reviewer's route, or the fallback while its file is away.
        if (!d || (d->Provider != openai() && d->Provider != anthropic())) bad.fetch_add(1);
      }
    });
  }
  // Even rounds remove the file and odd rounds write it. The last round is 19, so the definition
  // is present at the end and the final route is certain to be the agent's.
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      std::filesystem::remove(project.path() + "/.claude/agents/reviewer.md");
    } else {
      project.Write(".claude/agents/reviewer.md", AgentFile(kReviewerPrompt));
    }
    router->ReloadIfChanged();
  }
  // No ASSERT may be added between starting the threads and the joins: returning early would
  // destroy joinable threads, which ends the process.
  stop.store(true);
  for (auto& t : routers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ExpectRoute(*router, Request({kIdentity, kReviewerPrompt}), openai(), "gpt-4o");
}

}  // namespace
}  // namespace tapwise::service

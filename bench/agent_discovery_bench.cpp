// What the look at the agent definitions costs: DetermineRoute with agents mapped (it looks
// at most every ModelRouter::kLookInterval), and one look itself (ReloadIfChanged), for a HOME
// whose conversation logs name a growing number of project folders, a tenth of them with an
// agents folder of their own, nothing changing between looks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "conversations/project_folders.h"
#include "service/model_router.h"

namespace {

namespace fs = std::filesystem;
using tapwise::service::ModelRouter;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A HOME of `projects` projects and a router over it; removed when it goes.
struct Fixture {
  fs::path root;
  tapwise::config::Config cfg;
  tapwise::service::ProviderTable providers;
  tapwise::base::Logger quiet{tapwise::base::Logger::Style::kStartup, -1};
  std::unique_ptr<ModelRouter> router;

  explicit Fixture(int64_t projects);
  ~Fixture() { fs::remove_all(root); }
};

Fixture::Fixture(int64_t projects) {
  root = fs::temp_directory_path() / ("tapwise-agents-bench-" + std::to_string(projects));
  fs::remove_all(root);
  for (int i = 0; i < projects; ++i) {
    const fs::path project = root / "work" / ("p" + std::to_string(i));
    Write(root / "home/.claude/projects" / ("-p" + std::to_string(i)) / "s.jsonl",
          R"({"type":"user","cwd":")" + project.string() +
              R"(","message":{"role":"user"}})"
              "\n");
    if (i % 10 == 0) {
      Write(project / ".claude/agents/reviewer.md", "---\nname: reviewer\n---\nReview.\n");
    }
  }
  setenv("HOME", (root / "home").c_str(), 1);
  cfg.Subagents.Mappings = {{"reviewer", "gpt-4o"}, {"planner", "o3"}, {"tester", "gpt-4.1"}};
  providers["anthropic"] = nullptr;
  providers["openai"] = nullptr;
  quiet.SetSink([](std::string_view) {});
  auto folders = std::make_shared<tapwise::conversations::ProjectFolders>(
      (root / "home/.claude/projects").string());
  router = std::make_unique<ModelRouter>(cfg, providers, cfg.Subagents.Mappings, quiet,
                                         [folders] { return folders->Current(); });
}

void BM_RouteWithDiscovery(benchmark::State& state) {
  Fixture f(state.range(0));
  tapwise::model::AnthropicRequest request;
  request.Model = "claude-sonnet-4-5";
  request.System.push_back({"You are Claude Code.", "text", std::nullopt});
  request.System.push_back({"Something else entirely.", "text", std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(f.router->DetermineRoute(request));
}
BENCHMARK(BM_RouteWithDiscovery)->Arg(0)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_OneLook(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.router->ReloadIfChanged());
}
BENCHMARK(BM_OneLook)->Arg(0)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

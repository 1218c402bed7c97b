#include "app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "banner.h"
#include "base/descriptor_limit.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/path.h"
#include "base/shutdown.h"
#include "config/access.h"
#include "config/assets.h"
#include "config/config.h"
#include "config/database_url.h"
#include "conversations/conversation_service.h"
#include "conversations/project_folders.h"
#include "handler/conversation_handlers.h"
#include "handler/handler.h"
#include "handler/history_handlers.h"
#include "handler/session_handlers.h"
#include "http/access_token.h"
#include "http/listen_hosts.h"
#include "http/local_access.h"
#include "http/router.h"
#include "http/server.h"
#include "middleware/logging.h"
#include "provider/anthropic_provider.h"
#include "provider/openai_provider.h"
#include "service/anthropic_service.h"
#include "service/model_router.h"
#include "settings_check.h"
#include "store/open_storage.h"
#include "telemetry/exporter.h"

namespace tapwise {
namespace {

// How long the records of the requests cut at the shutdown deadline may take to be written.
constexpr auto kRecordFlushWait = std::chrono::seconds(5);
// How long the export may take at exit to send the records of the last requests.
constexpr auto kExportStopWait = std::chrono::seconds(5);

// Logs under the caller's source position, which the default argument captures at the call, then
// exits with status 1. _exit runs no destructors or atexit handlers, so the serving thread can
// call this while the main thread still holds App; whatever must be saved has to be flushed
// beforehand.
[[noreturn]] void Fatal(const std::string& message,
                        std::source_location where = std::source_location::current()) {
  base::Logger::Startup().Log(message, where);
  ::_exit(1);
}

void PrintBanner(base::Logger& log, const config::Config& cfg,
                 const std::vector<std::string>& listen_hosts, const config::AssetLocation& page,
                 const config::AssetLocation& price_file, const config::PriceTable& prices,
                 uint16_t bound_port) {
  BannerFacts facts;
  facts.page = page;
  facts.prices = price_file;
  facts.prices_as_of = prices.as_of;
  // Port 0 lets the system choose: the banner shows the port it chose.
  facts.port = std::to_string(bound_port);
  facts.listen_hosts = listen_hosts;
  facts.anthropic_url = cfg.Providers.Anthropic.BaseURL;
  facts.openai_url = cfg.Providers.OpenAI.BaseURL;
  if (!cfg.Storage.DatabaseURL.empty()) {
    // Team mode: the shared server, never with its password.
    facts.database_path = config::RedactDatabaseURL(cfg.Storage.DatabaseURL);
  } else {
    facts.database_path = base::AbsolutePath(cfg.Storage.DBPath);
  }
  facts.conversations_dir = conversations::DefaultConversationsRoot();
  for (const std::string& line : BannerLines(facts)) log.Log(line);
}

// Everything that lives for the whole run, built once in start-up order.
struct App {
  std::shared_ptr<const config::Config> cfg;
  service::ProviderTable providers;
  std::unique_ptr<service::ModelRouter> router;
  std::unique_ptr<service::AnthropicService> anthropicService;
  std::unique_ptr<store::StorageService> store;
  std::unique_ptr<conversations::ConversationService> conversations;
  std::unique_ptr<handler::Handler> handler;
  std::unique_ptr<handler::ConversationHandlers> conversationHandlers;
  std::unique_ptr<handler::SessionHandlers> sessionHandlers;
  std::unique_ptr<handler::HistoryHandlers> historyHandlers;
  std::unique_ptr<telemetry::Exporter> exporter;  // null while the export is off
};

http::Router BuildRoutes(App& app) {
  using http::Request;
  using http::ResponseWriter;
  auto& h = *app.handler;
  auto& history = *app.historyHandlers;
  auto& conv = *app.conversationHandlers;
  auto op = [&h](void (handler::Handler::*method)(ResponseWriter&, Request&)) {
    return http::Handler([&h, method](ResponseWriter& w, Request& r) { (h.*method)(w, r); });
  };
  auto records = [&history](void (handler::HistoryHandlers::*method)(ResponseWriter&, Request&)) {
    return http::Handler(
        [&history, method](ResponseWriter& w, Request& r) { (history.*method)(w, r); });
  };
  auto logs = [&conv](void (handler::ConversationHandlers::*method)(ResponseWriter&, Request&)) {
    return http::Handler([&conv, method](ResponseWriter& w, Request& r) { (conv.*method)(w, r); });
  };

  http::Router router;
  router.Use(middleware::Logging);
  router.Handle("POST", "/v1/chat/completions", op(&handler::Handler::ChatCompletions));
  router.Handle("POST", "/v1/messages", op(&handler::Handler::Messages));
  router.Handle("POST", "/v1/messages/count_tokens", op(&handler::Handler::CountTokens));
  router.Handle("GET", "/v1/models", op(&handler::Handler::Models));
  router.Handle("GET", "/health", op(&handler::Handler::Health));
  router.Handle("GET", "/", op(&handler::Handler::UI));
  router.Handle("GET", "/ui", op(&handler::Handler::UI));
  router.Handle("GET", "/api/requests", records(&handler::HistoryHandlers::GetRequests));
  router.Handle("DELETE", "/api/requests", records(&handler::HistoryHandlers::DeleteRequests));
  router.Handle("GET", "/api/requests/{id}", records(&handler::HistoryHandlers::GetRequestByID));
  router.Handle("GET", "/api/requests/{id}/raw",
                records(&handler::HistoryHandlers::GetRequestBody));
  router.Handle("GET", "/api/requests/{id}/diff", records(&handler::HistoryHandlers::Diff));
  router.Handle("POST", "/api/requests/{id}/replay", records(&handler::HistoryHandlers::Replay));
  router.Handle("GET", "/api/requests/{id}/curl", records(&handler::HistoryHandlers::Curl));
  router.Handle("GET", "/api/export", records(&handler::HistoryHandlers::Export));
  router.Handle("GET", "/api/conversations",
                logs(&handler::ConversationHandlers::GetConversations));
  router.Handle("GET", "/api/conversations/project",
                logs(&handler::ConversationHandlers::GetConversationsByProject));
  router.Handle("GET", "/api/conversations/{id}",
                logs(&handler::ConversationHandlers::GetConversationByID));
  auto sessions = [&app](void (handler::SessionHandlers::*method)(ResponseWriter&, Request&)) {
    return http::Handler(
        [&app, method](ResponseWriter& w, Request& r) { ((*app.sessionHandlers).*method)(w, r); });
  };
  router.Handle("GET", "/api/sessions", sessions(&handler::SessionHandlers::ListSessions));
  router.Handle("GET", "/api/sessions/{id}", sessions(&handler::SessionHandlers::GetSession));
  router.Handle("GET", "/api/stats", sessions(&handler::SessionHandlers::GetStats));
  router.SetNotFound(op(&handler::Handler::NotFound));
  return router;
}

// Beyond loopback (or when told to act so) every route but /health needs the access token
// (an origin list that allows every origin was refused with the settings). `note` gets the banner
// line that says where the token comes from.
http::Handler GuardAccess(const config::Config& cfg, http::Handler routes,
                          const std::vector<std::string>& listen_hosts, std::string* note) {
  http::LocalAccessOptions access;
  access.allowed_origins = cfg.Server.AllowedOrigins;
  access.allowed_hosts = cfg.Server.AllowedHosts;
  bool loopback = http::ListensOnLoopbackOnly(listen_hosts);
  bool exposed = !loopback || config::TokenRequired(cfg.Server);
  access.loopback_only = !exposed;
  if (!exposed) return http::WithLocalAccess(std::move(routes), access);
  auto token = config::ResolveAccessToken(cfg);
  if (!token) {
    Fatal("❌ " + token.error().message() +
          " (set TAPWISE_TOKEN or server.token, or DB_PATH or storage.db_path for the folder "
          "the token file is kept in)");
  }
  if (!token->warning.empty())
    base::Logger::Startup().Log("⚠️ Short access token: " + token->warning);
  std::string where = token->file.empty()
                          ? "from TAPWISE_TOKEN / server.token"
                          : (token->generated ? "generated into " : "read from ") + token->file;
  *note =
      "🔒 Access token required on every route but /health (header x-tapwise-token, or "
      "log in at /login); token " +
      where;
  return http::WithLocalAccess(http::WithAccessToken(std::move(routes), token->token), access);
}

// The OpenTelemetry export, when an endpoint is set, and its part of /health.
void StartTelemetry(App& app, base::Logger& log) {
  const config::TelemetryConfig& t = app.cfg->Telemetry;
  const std::string url = t.TracesURL();
  if (url.empty()) return;
  app.exporter = std::make_unique<telemetry::Exporter>(*app.store, t, app.cfg->Storage.Instance);
  telemetry::Exporter& exporter = *app.exporter;
  app.handler->SetTelemetryProbe([&exporter] {
    telemetry::ExportStats s = exporter.Stats();
    return model::TelemetryHealth{s.queued, s.sent, s.dropped, s.last_error};
  });
  log.Log("📡 OpenTelemetry export to " + base::EscapeForLog(telemetry::ShownURL(url)) +
          (t.CapturesContent() ? " (with message content)" : ""));
}

http::ServerOptions ServerOptionsOf(const config::Config& cfg) {
  http::ServerOptions options;
  options.listen_hosts = http::ListenHosts(cfg.Server.Host);
  options.max_connections =
      static_cast<size_t>(std::max<int64_t>(0, cfg.Server.Limits.Connections));
  options.port = cfg.Server.Port;
  options.read_timeout_ns = cfg.Server.ReadTimeout;
  options.write_timeout_ns = cfg.Server.WriteTimeout;
  options.idle_timeout_ns = cfg.Server.IdleTimeout;
  options.body_budget = std::make_shared<http::BodyBudget>(cfg.Server.MaxInflightBodyBytes);
  options.body_buffers = std::make_shared<http::BodyBuffers>();
  return options;
}

// The history: the SQLite file, or the team's PostgreSQL server. A failure names what was
// tried and the setting that changes it.
std::unique_ptr<store::StorageService> OpenStore(base::Logger& log, const config::Config& cfg,
                                                 std::shared_ptr<const config::PriceTable> prices) {
  auto store = store::OpenStorage(cfg.Storage, std::move(prices));
  const bool team = !cfg.Storage.DatabaseURL.empty();
  if (!store && team) {
    Fatal("❌ Failed to initialize " + store.error().message() +
          " (change DATABASE_URL or storage.database_url)");
  }
  if (!store) {
    Fatal("❌ Failed to initialize " + store.error().message() + " (database file " +
          base::AbsolutePath(cfg.Storage.DBPath) +
          "; set DB_PATH or storage.db_path to a file in a writable folder)");
  }
  if (team) {
    log.Log("🐘 Team history ready: " + store->description + " as " + cfg.Storage.User);
  } else {
    log.Log("🗿 SQLite database ready");
  }
  return std::move(store->store);
}

// sigwait returns an error number on failure and 0 once a signal is taken, so the loop retries
// until one is. The signals must already be blocked in every thread, or their default action could
// end the process instead.
int WaitForSignal(const sigset_t& signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  return sig;
}

}  // namespace

int RunApp(const Invocation& invocation) {
  // SIGINT, SIGTERM and SIGHUP (the terminal closed) are taken by the main thread with
  // sigwait: block them before any other thread exists so that every thread inherits the
  // mask. Signals after the first stay blocked and are dropped.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  base::Logger& log = base::Logger::Startup();
  // Nothing is written, bound or started before the settings are known to be usable.
  LoadedSettings settings = LoadSettings(invocation.argv0);
  PrintSettingsReport(log, settings.report);
  if (!settings.report.ok()) {
    Fatal("❌ Not started: the settings above must be fixed (tapwise --check-config checks them)");
  }
  if (auto raised = base::RaiseDescriptorLimit(); !raised) {
    log.Log("⚠️  Cannot raise the open file limit: " + raised.error().message());
  }
  App app;
  app.cfg = settings.config;
  const config::Config& cfg = *app.cfg;

  http::ServerOptions options = ServerOptionsOf(cfg);
  auto server_owner = std::make_unique<http::Server>(options);
  http::Server& server = *server_owner;
  if (auto listening = server.Listen(); !listening) {
    Fatal("❌ Server failed to start: cannot listen on " +
          ListenAddresses(options.listen_hosts, cfg.Server.Port) + ": " +
          listening.error().message() + " (change PORT or server.port, HOST or server.host)");
  }

  app.providers["anthropic"] = provider::NewAnthropicProvider(
      cfg.Providers.Anthropic, std::chrono::nanoseconds(cfg.Server.UpstreamTimeout));
  app.providers["openai"] = provider::NewOpenAIProvider(
      cfg.Providers.OpenAI, std::chrono::nanoseconds(cfg.Server.UpstreamTimeout),
      cfg.Server.MaxResponseBytes);
  // Subagent definitions come also from the projects the client's logs name.
  auto projects =
      std::make_shared<conversations::ProjectFolders>(conversations::DefaultConversationsRoot());
  app.router =
      service::NewModelRouter(cfg, app.providers, log, [projects] { return projects->Current(); });
  app.anthropicService = service::NewAnthropicService(
      cfg.Anthropic, std::chrono::nanoseconds(cfg.Server.UpstreamTimeout));

  const config::AssetLocation page = config::LocateAsset(invocation.argv0, "index.html");
  const config::AssetLocation price_file = config::LocateAsset(invocation.argv0, "pricing.yaml");
  std::string price_warning;
  auto prices = std::make_shared<const config::PriceTable>(
      config::LoadPrices(price_file.path, cfg.Pricing, &price_warning));
  if (!price_warning.empty()) {
    log.Log("⚠️  Costs of unlisted models are unknown: " + price_warning +
            (price_file.path.empty() ? " (looked at " + price_file.tried + ")" : ""));
  }
  app.store = OpenStore(log, cfg, prices);

  app.conversations = conversations::NewConversationService(
      std::max<int64_t>(0, cfg.Server.Limits.ConversationFileBytes));
  app.handler =
      handler::New(*app.anthropicService, *app.store, *app.conversations, *app.router, log);
  app.handler->SetMaxResponseBytes(cfg.Server.MaxResponseBytes);
  app.handler->SetPagePath(page.path);
  StartTelemetry(app, log);
  app.conversationHandlers = std::make_unique<handler::ConversationHandlers>(*app.conversations);
  app.sessionHandlers = std::make_unique<handler::SessionHandlers>(*app.store, *app.conversations);
  handler::Handler& proxy = *app.handler;
  app.historyHandlers = std::make_unique<handler::HistoryHandlers>(
      *app.store, prices,
      [&proxy](http::ResponseWriter& w, http::Request& r, const std::string& replay_of) {
        proxy.Replay(w, r, replay_of);
      },
      cfg.Providers.Anthropic.APIKey);

  http::Router router = BuildRoutes(app);
  std::string access_note;
  http::Handler root = GuardAccess(cfg, router.AsHandler(), options.listen_hosts, &access_note);

  PrintBanner(log, cfg, options.listen_hosts, page, price_file, *prices, server.port());
  if (!access_note.empty()) log.Log(access_note);
  std::thread serving([&] {
    if (auto served = server.Serve(root); !served) {
      Fatal("❌ Server failed to start: " + served.error().message());
    }
  });

  WaitForSignal(signals);
  log.Log("🛑 Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::nanoseconds(std::max<int64_t>(cfg.Server.ShutdownTimeout, 0));
  // Streams cut from here on are recorded as cut by the shutdown.
  base::SetShutdownDeadline(deadline);
  auto stopped = server.Shutdown(deadline);
  serving.join();
  // The requests cut at the deadline record what they had as their handlers return; the
  // server's destruction waits for them, and then the queue goes to the database.
  server_owner.reset();
  if (!app.store->Flush(std::chrono::steady_clock::now() + kRecordFlushWait)) {
    log.Log("❌ Not every record could be written before exit");
  }
  // The last records go to the collector too, unless it is away; then after the next start.
  if (app.exporter) app.exporter->Stop(std::chrono::steady_clock::now() + kExportStopWait);
  if (!stopped) Fatal("❌ Server forced to shutdown: " + stopped.error().message());
  log.Log("✅ Server exited");
  return 0;
}

}  // namespace tapwise

/*
 * Loads the settings and gathers what would keep the program from starting properly into one
 * report. LoadSettings fills the report through config::Load, then passes the same report to the
 * port, upstream and exposure checks, which append errors and never stop early, so a user sees all
 * problems at once. Each message names where the value came from and where to set it. Acting on
 * the errors is left to the caller; PrintSettingsReport only logs them.
 */
#include "settings_check.h"

#include <charconv>
#include <cstdlib>

#include "config/access.h"
#include "http/listen_hosts.h"
#include "http/local_access.h"
#include "provider/forwarding.h"

namespace tapwise {
namespace {

// "PORT" when the variable gave the value, else the config.yaml key.
std::string Source(const char* env, std::string_view key) {
  // A variable set to an empty string counts as not set, so the message then points at the
  // config.yaml key.
  const char* value = std::getenv(env);
  return value != nullptr && *value != '\0' ? env : std::string(key) + " in config.yaml";
}

void CheckPort(const config::Config& cfg, config::SettingsReport& report) {
  const std::string& port = cfg.Server.Port;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80a" stops before the end, "-1" does not parse as unsigned,
  // "70000" parses but is out of range, and a number too large for unsigned sets ec.
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size() && value <= 65535) {
    return;
  }
  report.errors.push_back(Source("PORT", "server.port") + ": \"" + port +
                          "\" is no port; set a number from 1 to 65535 (PORT or server.port)");
}

// An address can fail in two ways, by not parsing or by having a scheme other than http or https.
// Both end in the same message, with the reason in brackets.
void CheckUpstream(const std::string& url, const char* env, std::string_view key,
                   config::SettingsReport& report) {
  auto parsed = provider::ParseBaseURL(url);
  std::string problem;
  if (!parsed) {
    problem = parsed.error().message();
  } else if (parsed->scheme != "http" && parsed->scheme != "https") {
    problem = "the scheme must be http or https";
  } else {
    return;
  }
  report.errors.push_back(Source(env, key) + ": \"" + url + "\" is no upstream URL (" + problem +
                          "); set a URL such as https://host (" + env + " or " + std::string(key) +
                          ")");
}

// Beyond loopback every origin may not be allowed: a page anywhere could then use the token
// cookie.
void CheckExposure(const config::Config& cfg, config::SettingsReport& report) {
  // Requiring a token counts as exposed even when the listen hosts are all loopback.
  const bool exposed = !http::ListensOnLoopbackOnly(http::ListenHosts(cfg.Server.Host)) ||
                       config::TokenRequired(cfg.Server);
  if (!exposed || !http::AllowsEveryOrigin(cfg.Server.AllowedOrigins)) return;
  report.errors.push_back(
      "ALLOWED_ORIGINS=* is refused while Tapwise listens beyond loopback; list the origins "
      "(ALLOWED_ORIGINS or server.allowed_origins) or listen on loopback (HOST or server.host)");
}

}  // namespace

LoadedSettings LoadSettings(std::string_view argv0) {
  LoadedSettings loaded;
  loaded.config = config::Load(argv0, &loaded.report);
  // The checks read the loaded values, so Load has to come first and must have returned a config.
  const config::Config& cfg = *loaded.config;
  CheckPort(cfg, loaded.report);
  CheckUpstream(cfg.Providers.Anthropic.BaseURL, "ANTHROPIC_FORWARD_URL",
                "providers.anthropic.base_url", loaded.report);
  CheckUpstream(cfg.Providers.OpenAI.BaseURL, "OPENAI_BASE_URL", "providers.openai.base_url",
                loaded.report);
  CheckExposure(cfg, loaded.report);
  return loaded;
}

void PrintSettingsReport(base::Logger& log, const config::SettingsReport& report) {
  for (const std::string& warning : report.warnings) log.Log("⚠️  " + warning);
  for (const std::string& error : report.errors) log.Log("❌ " + error);
}

}  // namespace tapwise

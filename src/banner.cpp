#include "banner.h"

namespace tapwise {

std::string ListenAddresses(const std::vector<std::string>& hosts, const std::string& port) {
  std::string out;
  for (const std::string& host : hosts) {
    if (!out.empty()) out += ", ";
    if (host.empty()) {
      out += "every address, port " + port;
    } else if (host.find(':') != std::string::npos && host.front() != '[') {
      out += "[" + host + "]:" + port;
    } else {
      out += host + ":" + port;
    }
  }
  return out;
}

std::string WithoutUserInfo(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t authority = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", authority);
  const size_t at = url.rfind('@', authority_end == std::string::npos ? url.size() : authority_end);
  if (at == std::string::npos || at < authority) return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

namespace {

// "/opt/tapwise/share/tapwise/index.html (installed)", or where it was looked for.
std::string AssetLine(const config::AssetLocation& asset) {
  if (asset.path.empty()) return "not found (looked at " + asset.tried + ")";
  return asset.path + " (" + asset.origin + ")";
}

}  // namespace

std::vector<std::string> BannerLines(const BannerFacts& facts) {
  const std::string base = "http://localhost:" + facts.port;
  return {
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
      "🔗 Anthropic upstream: " + WithoutUserInfo(facts.anthropic_url),
      "🔗 OpenAI upstream: " + WithoutUserInfo(facts.openai_url),
      "💾 Database: " + facts.database_path,
      "💬 Conversations: " + facts.conversations_dir,
      "👂 Listening on " + ListenAddresses(facts.listen_hosts, facts.port),
      "🌐 Page: " + base + "/",
      "📄 Page file: " + AssetLine(facts.page),
      "💲 Prices: " + AssetLine(facts.prices) +
          (facts.prices_as_of.empty() ? "" : ", as of " + facts.prices_as_of),
      "👉 Point the client at the proxy: ANTHROPIC_BASE_URL=" + base + " claude",
  };
}

}  // namespace tapwise

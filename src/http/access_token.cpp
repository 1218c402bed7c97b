#include "http/access_token.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/hash.h"

namespace tapwise::http {
namespace {

// Used both for the hash in the policy and for the page itself. The two must match byte for byte,
// or the browser drops the style.
constexpr std::string_view kLoginStyle =
    "body{font-family:sans-serif;max-width:24em;margin:4em auto}"
    "input{width:100%;padding:.4em;margin:.4em 0}";

// No script at all; the one style element by its hash; the form posts to this origin only.
const std::string& LoginPolicy() {
  // Built on the first call and kept, since the style it hashes is constant.
  static const std::string policy = "default-src 'none'; style-src 'sha256-" +
                                    base::Sha256Base64(kLoginStyle) +
                                    "'; form-action 'self'; base-uri 'none'; "
                                    "frame-ancestors 'none'";
  return policy;
}

// The cookie value stands for the token without being it: the token itself never sits in
// the browser's cookie store.
std::string SessionValue(std::string_view token) {
  return base::Sha256Hex("tapwise session\n" + std::string(token));
}

void WriteUnauthorized(ResponseWriter& w, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("WWW-Authenticate", "Tapwise-Token");
  w.WriteHeader(401);
  (void)w.Write(R"({"type":"error","error":{"type":"authentication_error","message":")" +
                std::string(message) + "\"}}\n");
}

// status and failed are separate because a 401 has two uses: a page opened without a login shows
// the plain form, while a wrong token adds the note.
void WriteLoginPage(ResponseWriter& w, int status, bool failed) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Security-Policy", LoginPolicy());
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tapwise login</title>"
      "<style>" +
      std::string(kLoginStyle) +
      "</style></head><body><h1>Tapwise</h1>"
      "<p>This proxy listens beyond this machine. Enter its access token.</p>";
  if (failed) page += "<p id=\"failed\">That token is not the right one.</p>";
  page +=
      "<form method=\"post\" action=\"/login\"><input type=\"password\" name=\"token\" "
      "autocomplete=\"current-password\" autofocus required><input type=\"submit\" "
      "value=\"Log in\"></form></body></html>\n";
  (void)w.Write(page);
}

// The paths must match exactly; a GET for another path gets the JSON 401 even if it accepts HTML.
bool IsPageNavigation(const Request& r) {
  return r.method == "GET" && (r.path == "/" || r.path == "/ui") &&
         r.headers.Get("Accept").find("text/html") != std::string::npos;
}

// Sent instead of any answer while the client's address must wait after wrong tokens.
void WriteThrottled(ResponseWriter& w, std::chrono::seconds wait) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Retry-After", std::to_string(wait.count()));
  w.WriteHeader(429);
  (void)w.Write(R"({"type":"error","error":{"type":"rate_limit_error","message":"Too many )"
                R"(wrong tokens from this address; try again in )" +
                std::to_string(wait.count()) + " s\"}}\n");
}

// True when the form held the right token.
bool Login(ResponseWriter& w, Request& r, const std::string& token) {
  auto fields = ParseQuery(r.BodyText());
  auto entered = fields.find("token");
  if (entered == fields.end() || !ConstantTimeEquals(entered->second, token)) {
    WriteLoginPage(w, 401, true);
    return false;
  }
  w.Header().Set("Set-Cookie", std::string(kTokenCookie) + "=" + SessionValue(token) +
                                   "; Path=/; HttpOnly; SameSite=Strict");
  w.Header().Set("Location", "/");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
  return true;
}

// Takes the credentials off the request; true when one of them was valid.
bool TakeCredentials(Request& r, const std::string& token, const std::string& session) {
  // Both sources are gone through even when the first has already proved valid, because both must
  // be stripped.
  bool valid = false;
  if (const auto* values = r.headers.Values(kTokenHeader)) {
    // A repeated header is refused even if one of its values is right; a valid cookie can still
    // let the request in.
    valid = values->size() == 1 && ConstantTimeEquals(values->front(), token);
    r.headers.Del(kTokenHeader);
  }
  if (const auto* cookies = r.headers.Values("Cookie")) {
    // cookies points into r.headers, so what remains is gathered here and the headers are changed
    // only after the loop.
    std::vector<std::string> kept;
    for (const std::string& header : *cookies) {
      std::string value = CookieValue(header, kTokenCookie);
      // CookieValue returns "" for a missing cookie as well as for an empty one.
      if (!value.empty() && ConstantTimeEquals(value, session)) valid = true;
      std::string rest = WithoutCookie(header, kTokenCookie);
      if (!rest.empty()) kept.push_back(std::move(rest));
    }
    r.headers.Del("Cookie");
    for (auto& rest : kept) r.headers.Add("Cookie", std::move(rest));
  }
  return valid;
}

}  // namespace

std::chrono::seconds LoginThrottle::WaitFor(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  if (it == by_address_.end() || it->second.allowed_at <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(it->second.allowed_at - now);
}

void LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (by_address_.size() >= kMaxAddresses && !by_address_.contains(address)) Prune(now);
  Attempts& attempts = by_address_[address];
  ++attempts.failures;
  if (attempts.failures < kFreeFailures) return;
  const int doublings = std::min(attempts.failures - kFreeFailures, 16);
  attempts.allowed_at =
      now + std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kLongestWait);
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mu_);
  by_address_.erase(address);
}

void LoginThrottle::Prune(Clock::time_point now) {
  std::erase_if(by_address_, [now](const auto& entry) { return entry.second.allowed_at <= now; });
  // Every address still waits: the one seen first makes room.
  if (by_address_.size() >= kMaxAddresses) by_address_.erase(by_address_.begin());
}

std::string ClientHost(std::string_view remote_address) {
  if (remote_address.starts_with('[')) {
    size_t close = remote_address.find(']');
    if (close != std::string_view::npos) return std::string(remote_address.substr(1, close - 1));
  }
  size_t colon = remote_address.rfind(':');
  return std::string(remote_address.substr(0, colon));
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Digests have one length, so neither the length nor the first difference shows.
  std::string da = base::Sha256Hex(a);
  std::string db = base::Sha256Hex(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < da.size(); ++i) {
    // Differences are gathered without leaving early; one unequal character anywhere keeps diff
    // nonzero.
    diff |= static_cast<unsigned char>(da[i] ^ db[i]);
  }
  return diff == 0;
}

std::string CookieValue(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view pair = base::TrimASCII(rest.substr(0, semi));
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && base::TrimASCII(pair.substr(0, eq)) == name) {
      return std::string(base::TrimASCII(pair.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return "";
}

std::string WithoutCookie(std::string_view header, std::string_view name) {
  std::string out;
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view pair = base::TrimASCII(rest.substr(0, semi));
    size_t eq = pair.find('=');
    std::string_view key = base::TrimASCII(pair.substr(0, eq));
    if (!pair.empty() && key != name) {
      if (!out.empty()) out += "; ";
      out += pair;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

Handler WithAccessToken(Handler next, std::string token) {
  std::string session = SessionValue(token);
  auto throttle = std::make_shared<LoginThrottle>();
  return [next = std::move(next), token = std::move(token), session = std::move(session), throttle](
             ResponseWriter& w, Request& r) {
    if (r.path == "/login" && r.method == "GET") return WriteLoginPage(w, 200, false);
    if (r.path == "/login" && r.method == "POST") {
      const std::string client = ClientHost(r.remote_address);
      const auto now = LoginThrottle::Clock::now();
      // While the address waits, no attempt of it is looked at, the right token included.
      if (auto wait = throttle->WaitFor(client, now); wait.count() > 0) {
        return WriteThrottled(w, wait);
      }
      if (Login(w, r, token)) {
        throttle->Succeeded(client);
      } else {
        throttle->Failed(client, now);
      }
      return;
    }
    bool valid = TakeCredentials(r, token, session);
    if (valid || (r.method == "GET" && r.path == "/health")) {
      next(w, r);
      return;
    }
    if (IsPageNavigation(r)) return WriteLoginPage(w, 401, false);
    WriteUnauthorized(w, "A valid x-tapwise-token header is required");
  };
}

}  // namespace tapwise::http

/*
 * Turns query parameters into a store::RequestFilter for the handlers that select records.
 * ReadRequestFilter copies the text filters, checks status, and passes since and until through
 * NormalizeTime. NeedsFacts looks only at which parameters are non-empty, so a caller can pick its
 * way of reading before a bad value is reported.
 */
#include "handler/history_filter.h"

#include "base/time.h"

namespace tapwise::handler {

std::optional<std::string> NormalizeTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  struct timespec ts {};
  // Only whole seconds are carried over: a time ending in 07.9 is written as 07.
  ts.tv_sec = static_cast<time_t>(t->seconds);
  return base::FormatRFC3339(base::FromTimespec(ts));
}

bool NeedsFacts(const http::Request& r) {
  for (const char* key : {"session", "agent", "status", "q", "message", "since", "until"}) {
    if (!r.Query(key).empty()) return true;
  }
  return false;
}

base::Result<store::RequestFilter> ReadRequestFilter(const http::Request& r) {
  store::RequestFilter filter;
  filter.user = r.Query("user");
  if (filter.user == "all") filter.user.clear();
  filter.session = r.Query("session");
  filter.agent = r.Query("agent");
  filter.status = r.Query("status");
  filter.message_id = r.Query("message");
  filter.model = r.Query("model");
  // Any model is the word "all" here, while any user is the empty string.
  if (filter.model.empty()) filter.model = "all";
  filter.q = r.Query("q");
  if (!filter.status.empty() && filter.status != "ok" && filter.status != "error") {
    return base::Fail("status must be ok or error");
  }
  for (auto [key, field] : {std::pair{"since", &filter.since}, {"until", &filter.until}}) {
    const std::string text = r.Query(key);
    // An absent or empty bound keeps the field's default and is no error.
    if (text.empty()) continue;
    auto normal = NormalizeTime(text);
    if (!normal) return base::Fail(std::string(key) + " must be an RFC 3339 time");
    *field = *normal;
  }
  return filter;
}

}  // namespace tapwise::handler

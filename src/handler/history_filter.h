// The history filters a listing, an export and a count share, read from the query.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "store/session_queries.h"

namespace tapwise::handler {

// session, agent, status ("ok" or "error"), message, model ("all" or "" for any), q, user
// ("all" or "" for any), since and until (RFC 3339 times; until is exclusive). Paging is
// left at its defaults. Fails with a message naming the bad parameter.
base::Result<store::RequestFilter> ReadRequestFilter(const http::Request& r);

// True when the query filters by something only the request facts know (anything but
// model and user).
bool NeedsFacts(const http::Request& r);

// An RFC 3339 time in the form the records write theirs (the local zone, whole seconds), so
// that the texts compare in time order; nullopt when it is not such a time.
std::optional<std::string> NormalizeTime(std::string_view text);

}  // namespace tapwise::handler

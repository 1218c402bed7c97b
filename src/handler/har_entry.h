// One recorded exchange as an entry of a HAR 1.2 log ("log.entries[]"), the form HTTP
// inspectors (browser developer tools, HTTP Toolkit) import.
#pragma once

#include <string>
#include <string_view>

#include "json/writer.h"
#include "model/request_log.h"
#include "store/session_queries.h"

namespace tapwise::handler {

// The opening of a HAR log up to its first entry, and its end after the last.
std::string_view HarLogStart();
inline constexpr std::string_view kHarLogEnd = "]}}\n";

// Writes the entry of `record`: the request with its (redacted) headers and `exact_body` as
// postData; the response with its headers and content, a stream as its event text; an
// exchange that failed keeps its status (0 when no answer came) and its failure as
// "_error"; timings with `wait` the time to the first byte from `facts` (null when none).
void WriteHarEntry(json::Writer& out, const model::RequestLog& record, std::string_view exact_body,
                   const store::RequestFactsRow* facts);

}  // namespace tapwise::handler

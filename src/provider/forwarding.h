// Pieces shared by the providers: hop-by-hop header removal, streaming gzip decoding of an
// answer, and reading the incoming request body.
#pragma once

#include <string>

#include "base/error.h"
#include "http/headers.h"
#include "http/request.h"
#include "provider/provider.h"
#include "upstream/url.h"

namespace tapwise::provider {

// Removes the headers named in the first "Connection" value and the fixed hop-by-hop
// headers ("Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE",
// "Trailers", "Transfer-Encoding", "Upgrade"). Names are compared without regard to case.
void removeHopByHopHeaders(http::Headers& headers);

// When the first "Content-Encoding" value is exactly "gzip", puts a streaming decoder in
// front of the body and drops "Content-Encoding" and "Content-Length" (the declared length
// becomes unknown). The gzip header is checked at once; on failure the upstream body has
// been closed and the error reads "failed to create gzip reader: <cause>". Closing the new
// body ends the decoder and then closes the upstream body. Any other encoding value leaves
// the response as it is.
base::Status gzipResponseBody(ProviderResponse& response);

// Reads the whole incoming body and puts a fresh reader over the same bytes back into the
// request, so that it stays readable.
base::Result<std::string> readRequestBody(http::Request& request);

// A configured base URL that must name a scheme and a host: "failed to parse base URL '...'"
// or "invalid base URL, scheme and host are required: ..." otherwise.
base::Result<upstream::Url> parseBaseURL(const std::string& text);

}  // namespace tapwise::provider

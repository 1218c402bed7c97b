// Pieces shared by the providers and the relays: hop-by-hop header removal, the headers an
// answer passes on to the client, and the incoming request body.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/headers.h"
#include "http/request.h"
#include "provider/provider.h"
#include "upstream/url.h"

namespace tapwise::provider {

// Removes the headers named in the "Connection" values and the fixed hop-by-hop headers
// ("Connection", "Keep-Alive", "Proxy-*", "TE", "Trailer", "Trailers", "Transfer-Encoding",
// "Upgrade"). Names are compared without regard to case.
void removeHopByHopHeaders(http::Headers& headers);

// Copies an upstream answer's headers meant for the client into `to`: all of them but the
// hop-by-hop ones and Content-Length (every relay frames the body itself; a decoded body
// has lost Content-Encoding already). Values already in `to` under a copied name are
// replaced.
void RelayResponseHeaders(const http::Headers& from, http::Headers& to);

// The incoming body as the shared buffer the connection read (an empty one for a request
// built without a body).
std::shared_ptr<const std::string> RequestBodyBytes(const http::Request& request);

// A configured base URL that must name a scheme and a host: "failed to parse base URL '...'"
// or "invalid base URL, scheme and host are required: ..." otherwise.
base::Result<upstream::Url> ParseBaseURL(const std::string& text);

}  // namespace tapwise::provider

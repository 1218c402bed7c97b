// The provider that passes requests on to the Anthropic Messages API almost untouched.
#pragma once

#include <chrono>
#include <memory>

#include "config/config.h"
#include "provider/provider.h"

namespace tapwise::provider {

// Forwards to config.BaseURL joined with the incoming path (query kept), with hop-by-hop
// headers removed, "anthropic-version" defaulted to config.Version, "Accept-Encoding: gzip"
// requested and a gzip answer decoded while it is read. The client's credentials travel on.
// `timeout` bounds the wait for the response head and every silence of the upstream, not
// the length of a healthy answer. `config` must outlive the provider.
std::unique_ptr<Provider> NewAnthropicProvider(const config::AnthropicProviderConfig& config,
                                               std::chrono::nanoseconds timeout);

}  // namespace tapwise::provider

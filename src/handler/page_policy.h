// The Content-Security-Policy of the browser page, built from the page itself: its inline
// scripts are allowed by their SHA-256 hashes, so no other inline script (one smuggled into
// recorded content, say) can run, and 'unsafe-inline' is never needed for scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tapwise::handler {

// The text of every inline <script> element (one without a src attribute), in page order.
std::vector<std::string_view> InlineScripts(std::string_view html);

// The policy for a page: only its own origin, its inline scripts by hash, inline styles.
std::string PagePolicy(std::string_view html);

// Whether some tag of the page carries an event-handler attribute (a name beginning with
// "on": onclick=...), which no hash can allow.
bool HasInlineEventHandlers(std::string_view html);

}  // namespace tapwise::handler

// The PostgreSQL connection string of team mode: which texts select it, and how it is shown
// to people (logs, the banner, /health) without its password.
#pragma once

#include <string>
#include <string_view>

namespace tapwise::config {

// True for a postgres:// or postgresql:// URL (scheme in any letter case).
bool IsPostgresURL(std::string_view url);

// The connection string with every password replaced by "***": the password of a URL's
// user information, a `password=` query parameter, and a `password=` keyword of the
// keyword/value form (quoted values included). Everything else is kept, so the text still
// names the user, server, database and options such as sslmode.
std::string RedactDatabaseURL(std::string_view url);

}  // namespace tapwise::config

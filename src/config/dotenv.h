// .env files: KEY=value assignments that fill in environment variables the process lacks.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tapwise::config {

// Parses the text of a .env file into its assignments (a later line repeating a name
// wins). Syntax:
//   - CR LF counts as LF; blank lines and lines starting (after blanks) with '#' are skipped;
//   - NAME=value or NAME: value, optionally after "export "; names of letters, digits, '_'
//     and '.', blanks around them dropped;
//   - 'single quoted' values are literal; "double quoted" values may span lines, turn \n
//     and \r into newline and carriage return and other \x into x;
//   - unquoted values end at the line end, lose a trailing " # comment" and are trimmed;
//   - in unquoted and double-quoted values $NAME and ${NAME} (NAME of A-Z, 0-9, _) become
//     the value an earlier line gave NAME, or nothing; \$ keeps a literal '$'.
// Any other character in a name, a missing '=' or an unterminated quote is an error.
base::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

// Reads and parses a .env file, then sets every assigned name that is not yet present in
// the environment (present with an empty value counts as present). A file that cannot be
// read or parsed sets nothing and returns the error.
base::Status LoadDotenv(const std::string& path);

}  // namespace tapwise::config

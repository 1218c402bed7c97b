// Text from outside (model names, paths, error bodies) made safe for a log line: control
// characters cannot start new lines or colour the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tapwise::base {

// Control characters (below 0x20 and 0x7f) written as \n, \r, \t or \xHH; a backslash
// stays as it is. Other bytes pass unchanged.
std::string EscapeForLog(std::string_view text);

// At most the first `limit` bytes of `body`, escaped, and when it was longer a note of the
// full size: "<first bytes>… (70000 bytes in all)".
std::string CutForLog(std::string_view body, size_t limit = 4096);

}  // namespace tapwise::base

// Which addresses the server binds, from the HOST setting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tapwise::http {

// "" -> {"127.0.0.1", "::1"} (loopback only); "0.0.0.0" or "::" -> {""}, which the server
// binds as every address of both families; any other text -> {that host}.
std::vector<std::string> ListenHosts(std::string_view host_setting);

// True when every host is a loopback address or name (localhost, 127.x.y.z, ::1), so that
// the Host check of the local-access policy applies.
bool ListensOnLoopbackOnly(const std::vector<std::string>& hosts);

}  // namespace tapwise::http

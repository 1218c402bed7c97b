/*
 * Turns the HOST setting into the list of addresses to bind and tells whether such a list stays on
 * loopback.
 */
#include "http/listen_hosts.h"

#include <arpa/inet.h>

#include "base/ascii.h"

namespace tapwise::http {
namespace {

bool IsLoopback(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::vector<std::string> ListenHosts(std::string_view host_setting) {
  std::string_view host = base::TrimASCII(host_setting);
  if (host.empty()) return {"127.0.0.1", "::1"};
  if (host == "0.0.0.0" || host == "::" || host == "[::]") return {""};
  return {std::string(host)};
}

bool ListensOnLoopbackOnly(const std::vector<std::string>& hosts) {
  // Without this an empty list would pass the loop and count as loopback.
  if (hosts.empty()) return false;
  for (const auto& host : hosts) {
    if (!IsLoopback(host)) return false;
  }
  return true;
}

}  // namespace tapwise::http

// The start-up banner: what the proxy serves and where its data and upstreams are.
#pragma once

#include <string>
#include <vector>

#include "config/assets.h"

namespace tapwise {

// What the banner shows, resolved by the caller.
struct BannerFacts {
  std::string port;
  std::vector<std::string> listen_hosts;  // as the server binds them; "" means every address
  std::string anthropic_url;
  std::string openai_url;
  std::string database_path;
  std::string conversations_dir;
  config::AssetLocation page;    // index.html
  config::AssetLocation prices;  // pricing.yaml
  std::string prices_as_of;      // the price list's date
};

// The banner's lines in order, without line feeds.
std::vector<std::string> BannerLines(const BannerFacts& facts);

// "127.0.0.1:3001, [::1]:3001": each bound address with the port; IPv6 literals in brackets,
// "" as every address of both families.
std::string ListenAddresses(const std::vector<std::string>& hosts, const std::string& port);

// The URL without its user information ("https://user:secret@host/" shows "https://host/"):
// the upstream client never sends it, and a password has no place in a log.
std::string WithoutUserInfo(const std::string& url);

}  // namespace tapwise

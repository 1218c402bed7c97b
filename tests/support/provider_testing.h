// Helpers for tests that drive providers and forwarding services: an incoming request as the
// server would hand it over, and reading an answer's body.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/reader.h"
#include "http/context.h"
#include "http/request.h"

namespace tapwise::provider::testing {

inline http::Request MakeRequest(std::string body, std::string path = "/v1/messages",
                                 std::string raw_query = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request request;
  request.method = "POST";
  request.path = path;
  request.raw_path = path;
  request.raw_query = raw_query;
  request.target = raw_query.empty() ? path : path + "?" + raw_query;
  for (auto& [name, value] : headers) request.headers.Add(name, value);
  request.content_length = static_cast<int64_t>(body.size());
  request.body = std::make_shared<const std::string>(std::move(body));
  request.context = std::make_shared<http::Context>();
  return request;
}

// The whole body, or "read error: <message>".
inline std::string ReadBody(base::Reader& body) {
  std::string partial;
  auto all = base::ReadAll(body, &partial);
  return all ? *all : partial + "read error: " + all.error().message();
}

}  // namespace tapwise::provider::testing

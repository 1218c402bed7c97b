#include "provider/openai_errors.h"

#include "json/writer.h"

namespace tapwise::provider {

std::string_view AnthropicErrorTypeForStatus(int status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 503:
      return "overloaded_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

std::string_view AnthropicErrorTypeForOpenAI(const json::Value& error) {
  for (std::string_view key : {"type", "code"}) {
    const std::string* name = error.FindString(key);
    if (!name) continue;
    if (*name == "invalid_request_error") return "invalid_request_error";
    if (*name == "authentication_error" || *name == "invalid_api_key") {
      return "authentication_error";
    }
    if (*name == "permission_error") return "permission_error";
    if (*name == "not_found_error" || *name == "model_not_found") return "not_found_error";
    if (*name == "rate_limit_error" || *name == "rate_limit_exceeded" || *name == "tokens" ||
        *name == "requests") {
      return "rate_limit_error";
    }
    if (*name == "server_overloaded" || *name == "overloaded_error") return "overloaded_error";
  }
  return "api_error";
}

std::string OpenAIErrorMessage(const json::Value& error_or_body, std::string_view fallback) {
  const json::Value* error = error_or_body.Find("error");
  if (!error || !error->is_object()) error = &error_or_body;
  const std::string* message = error->FindString("message");
  if (message && !message->empty()) return *message;
  return std::string(fallback);
}

std::string AnthropicErrorJson(std::string_view type, std::string_view message) {
  // In the order of Anthropic's own error bodies and of the relay's error events.
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("error");
  w.Key("error");
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace tapwise::provider

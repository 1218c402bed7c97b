#include "handler/har_entry.h"

#include <algorithm>

#include "http/status.h"

namespace tapwise::handler {
namespace {

void Headers(json::Writer& out, const http::Headers::Map& headers) {
  out.Key("headers");
  out.BeginArray();
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) {
      out.BeginObject();
      out.Key("name");
      out.String(name);
      out.Key("value");
      out.String(value);
      out.EndObject();
    }
  }
  out.EndArray();
}

std::string First(const http::Headers::Map& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    if (values.empty() || key.size() != name.size()) continue;
    if (std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return values.front();
    }
  }
  return "";
}

// The members every HAR message has and an exported record cannot know.
void MessageCommon(json::Writer& out) {
  out.Key("httpVersion");
  out.String("HTTP/1.1");
  out.Key("cookies");
  out.BeginArray();
  out.EndArray();
  out.Key("headersSize");
  out.Int(-1);
}

void Request(json::Writer& out, const model::RequestLog& record, std::string_view body) {
  std::string host = First(record.Headers, "Host");
  if (host.empty()) host = "localhost";
  out.Key("request");
  out.BeginObject();
  out.Key("method");
  out.String(record.Method.empty() ? "POST" : record.Method);
  out.Key("url");
  out.String("http://" + host + record.Endpoint);
  MessageCommon(out);
  Headers(out, record.Headers);
  out.Key("queryString");
  out.BeginArray();
  out.EndArray();
  out.Key("postData");
  out.BeginObject();
  out.Key("mimeType");
  out.String(record.ContentType.empty() ? "application/json" : record.ContentType);
  out.Key("text");
  out.String(body);
  out.EndObject();
  out.Key("bodySize");
  out.Int(static_cast<int64_t>(body.size()));
  out.EndObject();
}

// The answer's text: a stream's events as they were relayed, else the body.
std::string ContentText(const model::ResponseLog& response) {
  if (!response.StreamingChunks.empty()) {
    std::string text;
    for (const std::string& chunk : response.StreamingChunks) text += chunk + "\n\n";
    return text;
  }
  if (!response.BodyJSON().empty()) return std::string(response.BodyJSON());
  return response.BodyText;
}

void Response(json::Writer& out, const model::RequestLog& record) {
  const model::ResponseLog empty;
  const model::ResponseLog& response = record.Response ? *record.Response : empty;
  const std::string text = ContentText(response);
  std::string mime = First(response.Headers, "Content-Type");
  if (mime.empty()) mime = response.IsStreaming ? "text/event-stream" : "application/json";
  out.Key("response");
  out.BeginObject();
  out.Key("status");
  out.Int(response.StatusCode);
  out.Key("statusText");
  out.String(response.StatusCode > 0 ? http::StatusText(static_cast<int>(response.StatusCode))
                                     : std::string_view());
  MessageCommon(out);
  Headers(out, response.Headers);
  out.Key("content");
  out.BeginObject();
  out.Key("size");
  out.Int(static_cast<int64_t>(text.size()));
  out.Key("mimeType");
  out.String(mime);
  out.Key("text");
  out.String(text);
  out.EndObject();
  out.Key("redirectURL");
  out.String("");
  out.Key("bodySize");
  out.Int(static_cast<int64_t>(text.size()));
  if (!response.Failure.empty()) {
    out.Key("_error");
    out.Raw(response.Failure);
  }
  out.EndObject();
}

}  // namespace

std::string_view HarLogStart() {
  // The program carries no release number of its own: the creator names the export format.
  return "{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"Tapwise\",\"version\":"
         "\"1.0\"},\"pages\":[],\"entries\":[";
}

void WriteHarEntry(json::Writer& out, const model::RequestLog& record, std::string_view exact_body,
                   const store::RequestFactsRow* facts) {
  const int64_t total = std::max<int64_t>(
      facts && facts->total_ms ? *facts->total_ms
                               : (record.Response ? record.Response->ResponseTime : 0),
      0);
  const int64_t wait =
      std::clamp<int64_t>(facts && facts->ttfb_ms ? *facts->ttfb_ms : total, 0, total);
  out.BeginObject();
  out.Key("startedDateTime");
  out.String(record.Timestamp);
  out.Key("time");
  out.Int(total);
  Request(out, record, exact_body);
  Response(out, record);
  out.Key("cache");
  out.BeginObject();
  out.EndObject();
  out.Key("timings");
  out.BeginObject();
  out.Key("send");
  out.Int(0);
  out.Key("wait");
  out.Int(wait);
  out.Key("receive");
  out.Int(total - wait);
  out.EndObject();
  out.Key("_tapwiseId");
  out.String(record.RequestID);
  out.EndObject();
}

}  // namespace tapwise::handler

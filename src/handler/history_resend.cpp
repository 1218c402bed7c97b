// POST /api/requests/{id}/replay: a recorded request sent again through the proxy's own path.
#include <string>

#include "base/reader.h"
#include "handler/history_handlers.h"
#include "handler/responses.h"
#include "json/document.h"
#include "model/messages_request.h"

namespace tapwise::handler {
namespace {

// What the caller changes: another model, or a whole edited body (its exact text).
struct ReplayEdits {
  // An empty string in either member means "not changed". Both may be given, and the model is then
  // put into the edited body.
  std::string model;
  std::string body;
};

// An empty call body is a plain replay without edits. Any other member, or a known one of the
// wrong type, is an error, so a misspelt edit is not silently dropped: {"model":5} fails and names
// "model".
base::Result<ReplayEdits> ReadEdits(std::string_view text) {
  ReplayEdits edits;
  if (text.empty()) return edits;
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->root().is_object()) return base::Fail("the replay body must be a JSON object");
  for (auto [key, value] : doc->root().members()) {
    const std::string name = key.as_string();
    if (name == "model" && value.is_string()) {
      edits.model = value.as_string();
    } else if (name == "body" && value.is_object()) {
      // raw() keeps the caller's spacing and member order. An edited body of {} is two characters
      // long and so still counts as an edit.
      edits.body = std::string(value.raw());
    } else {
      return base::Fail("unknown or malformed replay member: " + name);
    }
  }
  return edits;
}

bool IsJSON(const std::string& content_type) {
  // Cuts off parameters: "application/json; charset=utf-8" becomes "application/json". Without a
  // semicolon, find gives npos and substr keeps the whole value.
  const std::string type = content_type.substr(0, content_type.find(';'));
  return type == "application/json";
}

// The headers of the resent request: the caller's credentials (or the configured key), and
// the recorded protocol headers, whose values are never secrets.
http::Headers ReplayHeaders(const http::Request& call, const model::RequestLog& record,
                            const std::string& api_key) {
  http::Headers headers;
  headers.Set("Content-Type", "application/json");
  headers.Set("User-Agent", "tapwise-replay");
  // Exactly one credential is set, with x-api-key ahead of authorization. The configured key is
  // used only when the call has neither, and Replay has by then made sure that it is not empty.
  if (!call.headers.Get("x-api-key").empty()) {
    headers.Set("x-api-key", call.headers.Get("x-api-key"));
  } else if (!call.headers.Get("authorization").empty()) {
    headers.Set("authorization", call.headers.Get("authorization"));
  } else {
    headers.Set("x-api-key", api_key);
  }
  for (const auto& [name, values] : record.Headers) {
    std::string lower = name;
    // Header names are compared without regard to case. The cast matters because tolower is
    // undefined for a negative char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower == "anthropic-version" || lower == "anthropic-beta") && !values.empty()) {
      headers.Set(name, values.front());
    }
  }
  return headers;
}

}  // namespace

// The checks on the call itself come before the record is read, and each failure writes its own
// answer and returns, so nothing is sent unless all of them pass.
void HistoryHandlers::Replay(http::ResponseWriter& w, http::Request& r) {
  // A write: only a JSON call, which a page of another site cannot send without the CORS
  // preflight that the local-access layer refuses.
  if (!IsJSON(r.headers.Get("Content-Type"))) {
    WriteErrorResponse(w, "A replay takes a JSON body (Content-Type: application/json)", 415);
    return;
  }
  if (r.headers.Get("x-api-key").empty() && r.headers.Get("authorization").empty() &&
      replay_api_key_.empty()) {
    WriteErrorResponse(w,
                       "No credentials for the replay: send an x-api-key or authorization "
                       "header with it, or set ANTHROPIC_API_KEY on the proxy",
                       400);
    return;
  }
  auto edits = ReadEdits(r.BodyText());
  if (!edits) {
    WriteErrorResponse(w, edits.error().message(), 400);
    return;
  }
  auto recorded = ReadRecorded(w, r);
  if (!recorded) return;
  if (recorded->record.Endpoint != "/v1/messages") {
    WriteErrorResponse(w, "Only /v1/messages requests can be replayed", 400);
    return;
  }
  // Moves one of the two bodies out, so neither may be used after this; recorded->record is
  // untouched and is still needed below.
  std::string bytes = edits->body.empty() ? std::move(recorded->body) : std::move(edits->body);
  // Replaces just the bytes of the model's value, leaving the rest of the body as it was.
  if (!edits->model.empty()) {
    auto parsed = model::ReadMessagesRequest(bytes);
    if (parsed && parsed->model_span)
      bytes = model::SpliceModel(bytes, *parsed->model_span, edits->model);
  }
  http::Request resend;
  resend.method = "POST";
  resend.path = resend.raw_path = resend.target = "/v1/messages";
  resend.headers = ReplayHeaders(r, recorded->record, replay_api_key_);
  resend.body = std::make_shared<const std::string>(std::move(bytes));
  // The length is taken from resend.body because `bytes` has been moved from.
  resend.content_length = static_cast<int64_t>(resend.body->size());
  // Must follow the assignment from ReplayHeaders, which replaces all headers, and the edits,
  // which may change the length.
  resend.headers.Set("Content-Length", std::to_string(resend.content_length));
  resend.context = r.context;
  resend.remote_address = r.remote_address;
  send_replay_(w, resend, recorded->record.RequestID);
}

}  // namespace tapwise::handler

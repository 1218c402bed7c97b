#include "store/record_summary.h"

#include <optional>
#include <vector>

#include "base/client_text.h"
#include "base/text_cut.h"
#include "json/document.h"
#include "model/request_log.h"

namespace tapwise::store {

namespace {

// The last member named `key` (a repeated key: the later wins), or nullopt.
std::optional<json::Node> Member(json::Node object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  std::optional<json::Node> found;
  std::string scratch;
  for (json::Member m : object.members()) {
    if (m.key.string_view(scratch) == key) found = m.value;
  }
  return found;
}

bool StringMemberIs(json::Node object, std::string_view key, std::string_view want) {
  auto v = Member(object, key);
  std::string scratch;
  return v && v->is_string() && v->string_view(scratch) == want;
}

std::optional<int64_t> IntMember(json::Node object, std::string_view key) {
  auto v = Member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_int64();
}

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One line of at most base::kPreviewBytes, cut at a word.
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (unsigned char c : text) {
    if (IsSpace(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
    if (out.size() > base::kPreviewBytes) break;
  }
  out.resize(base::CutAtWord(out, base::kPreviewBytes).size());
  return out;
}

// The text of a user message's content: the text itself, or the last text block with text
// of its own; either without the client's own blocks.
std::string ContentText(json::Node content) {
  if (content.is_string()) return base::WithoutClientBlocks(content.as_string());
  if (!content.is_array()) return "";
  // From the last block back, so that only the blocks after the one kept are read.
  std::vector<json::Node> blocks;
  for (json::Node block : content.elements()) blocks.push_back(block);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (!StringMemberIs(*it, "type", "text")) continue;
    auto text = Member(*it, "text");
    if (!text || !text->is_string()) continue;
    std::string s = base::WithoutClientBlocks(text->as_string());
    if (!s.empty()) return s;
  }
  return "";
}

std::string PreviewFromRoot(json::Node root) {
  auto messages = Member(root, "messages");
  if (!messages || !messages->is_array()) return "";
  std::vector<json::Node> list;
  list.reserve(messages->size());
  for (json::Node m : messages->elements()) list.push_back(m);
  // Newest first; user turns that carry only tool results have no text and are passed over.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!StringMemberIs(*it, "role", "user")) continue;
    auto content = Member(*it, "content");
    if (!content) continue;
    std::string line = OneLine(ContentText(*content));
    if (!line.empty()) return line;
  }
  return "";
}

// Token usage from the stored answer's body ({"usage":{"input_tokens":..}}).
void AddUsage(std::string_view response_body, RequestSummary& summary) {
  if (response_body.empty()) return;
  auto doc = json::Document::Parse(response_body);
  if (!doc) return;
  auto usage = Member(doc->root(), "usage");
  if (!usage || !usage->is_object()) return;
  summary.inputTokens = IntMember(*usage, "input_tokens");
  summary.outputTokens = IntMember(*usage, "output_tokens");
}

}  // namespace

std::string PreviewFromBody(std::string_view body_json) {
  auto doc = json::Document::Parse(body_json);
  if (!doc) return "";
  return PreviewFromRoot(doc->root());
}

base::Result<RequestSummary> SummarizeRecordTexts(const RecordTexts& texts) {
  // The same rows as the full listing are left out.
  if (auto headers = model::DecodeHeaders(texts.headers); !headers) {
    return base::Fail(headers.error(), "failed to unmarshal headers");
  }
  auto body = json::Document::Parse(texts.body);
  if (!body) return base::Fail(body.error(), "failed to unmarshal body");

  RequestSummary summary;
  summary.id = texts.id;
  summary.timestamp = StoredTimestamp(texts.timestamp);
  summary.model = texts.model;
  summary.originalModel = texts.original_model;
  summary.routedModel = texts.routed_model;
  summary.userAgent = texts.user_agent;
  summary.user = texts.user_name;
  summary.preview = PreviewFromRoot(body->root());

  std::optional<model::ResponseLog> response;
  if (texts.response) response = DecodeStoredResponse(*texts.response);
  if (response) {
    summary.statusCode = response->StatusCode;
    summary.responseTime = response->ResponseTime;
    summary.isStreaming = response->IsStreaming;
    summary.failureReason = model::FailureReason(response->Failure);
    AddUsage(response->Body, summary);
  } else {
    // No answer yet: whether one was asked for as a stream.
    auto stream = Member(body->root(), "stream");
    summary.isStreaming = stream && stream->is_bool() && stream->as_bool();
  }
  return summary;
}

}  // namespace tapwise::store

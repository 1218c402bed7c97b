#include "store/record_rows.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "json/decode.h"
#include "json/document.h"
#include "json/writer.h"

namespace tapwise::store {

namespace {

// Decodes an optional record column; JSON null and undecodable text both give nothing.
template <class T>
std::optional<T> DecodeOptional(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return std::nullopt;
  std::optional<T> out;
  if (!json::Read(doc->root(), out)) return std::nullopt;
  return out;
}

// Writes a node as its generic value would be written: object keys sorted (of two equal keys
// the later wins), numbers as they were written (never narrowed to a double).
void WriteSorted(json::Writer& w, json::Node n) {
  switch (n.kind()) {
    case json::Node::Kind::kNull:
      w.Null();
      return;
    case json::Node::Kind::kBool:
      w.Bool(n.as_bool());
      return;
    case json::Node::Kind::kNumber:
      w.Raw(n.raw());
      return;
    case json::Node::Kind::kString: {
      std::string scratch;
      w.String(n.string_view(scratch));
      return;
    }
    case json::Node::Kind::kArray:
      w.BeginArray();
      for (json::Node e : n.elements()) {
        WriteSorted(w, e);
      }
      w.EndArray();
      return;
    case json::Node::Kind::kObject:
      break;
  }
  struct Entry {
    std::string key;
    json::Node value;
    size_t order;
  };
  std::vector<Entry> entries;
  entries.reserve(n.size());
  for (json::Member m : n.members())
    entries.push_back({m.key.as_string(), m.value, entries.size()});
  // By key, and for equal keys the later member first, so the first of each run wins.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.order > b.order;
  });
  w.BeginObject();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].key == entries[i - 1].key) continue;
    w.Key(entries[i].key);
    WriteSorted(w, entries[i].value);
  }
  w.EndObject();
}

}  // namespace

base::Result<std::string> NormalizeJSON(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  json::Writer w;
  WriteSorted(w, doc->root());
  return w.Take();
}

base::Result<std::string> EncodeHeaders(const http::Headers::Map& headers) {
  return model::EncodeHeaders(headers);
}

// The client's body is kept as it stands: valid JSON text, byte for byte, bound in place.
base::Result<std::string_view> EncodeBody(std::string_view body_json) {
  if (body_json.empty()) return std::string_view("null");
  if (auto st = json::Validate(body_json); !st) {
    return base::Fail(st.error(), "json: invalid raw JSON text");
  }
  return body_json;
}

base::Result<std::string> EncodeGrade(const model::PromptGrade& grade) {
  return model::EncodePromptGrade(grade);
}

std::string StoredTimestamp(std::string_view text) {
  if (auto t = base::ParseRFC3339(text)) return base::FormatRFC3339Nano(*t);
  // SQLite's CURRENT_TIMESTAMP form: a blank for the T, UTC without a zone.
  if (text.size() >= 19 && text[10] == ' ') {
    std::string iso(text);
    iso[10] = 'T';
    if (auto t = base::ParseRFC3339(iso)) return base::FormatRFC3339Nano(*t);
    if (auto t = base::ParseRFC3339(iso + "Z")) return base::FormatRFC3339Nano(*t);
  }
  return base::FormatRFC3339Nano(base::Time::Zero());
}

base::Status RebuildRecordBody(RecordTexts& texts, const ChainReader& read_chain) {
  if (texts.body_base.empty()) return {};
  StoredPiece row{std::string(texts.body), std::string(texts.body_base), -1, -1};
  for (auto [name, text, length] : {std::tuple{"body_prefix", texts.body_prefix, &row.prefix},
                                    {"body_suffix", texts.body_suffix, &row.suffix}}) {
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), *length);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
      return base::Fail(std::string("failed to rebuild body: ") + name + " is no number");
    }
  }
  auto body = RebuildBody(row, read_chain);
  if (!body) return std::unexpected(body.error());
  texts.rebuilt_body = std::make_shared<const std::string>(std::move(*body));
  texts.body = *texts.rebuilt_body;
  return {};
}

std::optional<model::ResponseLog> DecodeStoredResponse(std::string_view text) {
  return DecodeOptional<model::ResponseLog>(text);
}

std::optional<model::PromptGrade> DecodeStoredGrade(std::string_view text) {
  return DecodeOptional<model::PromptGrade>(text);
}

base::Result<model::RequestLog> DecodeRecordTexts(const RecordTexts& texts) {
  model::RequestLog record;
  auto headers = model::DecodeHeaders(texts.headers);
  if (!headers) return base::Fail(headers.error(), "failed to unmarshal headers");
  record.Headers = std::move(*headers);
  auto body = NormalizeJSON(texts.body);
  if (!body) return base::Fail(body.error(), "failed to unmarshal body");
  // The generic value's encoding: object keys come out sorted.
  if (*body != "null") record.Body = std::move(*body);

  record.RequestID = texts.id;
  record.Timestamp = StoredTimestamp(texts.timestamp);
  record.Method = texts.method;
  record.Endpoint = texts.endpoint;
  record.Model = texts.model;
  record.UserAgent = texts.user_agent;
  record.ContentType = texts.content_type;
  record.OriginalModel = texts.original_model;
  record.RoutedModel = texts.routed_model;
  record.User = texts.user_name;
  record.Instance = texts.instance;
  record.ReplayOf = texts.replay_of;
  if (texts.prompt_grade) record.PromptGrade = DecodeStoredGrade(*texts.prompt_grade);
  if (texts.response) record.Response = DecodeStoredResponse(*texts.response);
  return record;
}

}  // namespace tapwise::store

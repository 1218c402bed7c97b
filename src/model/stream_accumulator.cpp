#include "model/stream_accumulator.h"

#include "base/logger.h"
#include "base/shutdown.h"
#include "json/document.h"
#include "json/writer.h"
#include "model/partial_json.h"

namespace tapwise::model {
namespace {

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

std::optional<json::Node> Member(const json::Node& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  std::optional<json::Node> found;
  std::string scratch;
  for (json::Member m : object.members()) {
    if (m.key.string_view(scratch) == key) found = m.value;  // of equal keys the last wins
  }
  return found;
}

std::string StringMember(const json::Node& object, std::string_view key) {
  auto value = Member(object, key);
  return value && value->is_string() ? value->as_string() : std::string();
}

template <class Fields>
void SetField(Fields& fields, std::string_view key, std::string_view raw) {
  for (auto& [k, v] : fields) {
    if (k == key) {
      v = raw;
      return;
    }
  }
  fields.emplace_back(std::string(key), std::string(raw));
}

template <class Fields>
void EraseField(Fields& fields, std::string_view key) {
  std::erase_if(fields, [&](const auto& field) { return field.first == key; });
}

template <class Fields>
Fields FieldsOf(const json::Node& object) {
  Fields fields;
  if (!object.is_object()) return fields;
  for (json::Member m : object.members()) SetField(fields, m.key.as_string(), m.value.raw());
  return fields;
}

}  // namespace

StreamAccumulator::StreamAccumulator(size_t max_bytes)
    : chunk_budget_(max_bytes / 2), text_budget_(max_bytes - max_bytes / 2) {}

bool StreamAccumulator::Spend(size_t bytes) {
  if (bytes > text_budget_) {
    truncated_ = true;
    text_budget_ = 0;
    return false;
  }
  text_budget_ -= bytes;
  return true;
}

void StreamAccumulator::Observe(std::string_view line) {
  RecordLine(line);
  std::string_view payload = line;
  if (payload.starts_with("data:")) payload.remove_prefix(5);
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  ObserveEvent(payload);
}

void StreamAccumulator::RecordLine(std::string_view line) {
  // The lines kept are the stream's beginning: after the first that does not fit, none is.
  if (!chunks_full_ && chunk_bytes_ + line.size() <= chunk_budget_) {
    chunk_bytes_ += line.size();
    chunks_.emplace_back(line);
  } else {
    chunks_full_ = true;
    truncated_ = true;
  }
}

void StreamAccumulator::ObserveEvent(std::string_view payload) {
  auto doc = json::Document::Parse(payload);
  if (!doc || !doc->root().is_object()) {
    Log("⚠️ Error unmarshalling streaming event: " +
        (doc ? std::string("json: cannot unmarshal non-object into map") : doc.error().message()));
    return;
  }
  const json::Node event = doc->root();
  const std::string type = StringMember(event, "type");
  if (type == "message_start") {
    OnMessageStart(event);
  } else if (type == "content_block_start") {
    if (auto block = Member(event, "content_block")) OnBlockStart(*block);
  } else if (type == "content_block_delta") {
    OnBlockDelta(event);
  } else if (type == "message_delta") {
    OnMessageDelta(event);
  } else if (type == "error") {
    OnError(event);
  }
}

void StreamAccumulator::OnMessageStart(const json::Node& event) {
  auto message = Member(event, "message");
  if (started_ || !message || !message->is_object()) return;
  started_ = true;
  message_ = FieldsOf<Fields>(*message);
  if (auto usage = Member(*message, "usage"); usage && usage->is_object()) {
    usage_ = FieldsOf<Fields>(*usage);
    has_usage_ = true;
  }
  if (auto content = Member(*message, "content"); content && content->is_array()) {
    for (json::Node block : content->elements()) OnBlockStart(block);
  }
}

void StreamAccumulator::OnBlockStart(const json::Node& node) {
  Block block;
  block.fields = FieldsOf<Fields>(node);
  block.type = StringMember(node, "type");
  blocks_.push_back(std::move(block));
}

void StreamAccumulator::OnBlockDelta(const json::Node& event) {
  auto index = Member(event, "index");
  auto delta = Member(event, "delta");
  if (!index || !delta) return;
  std::optional<int64_t> at = index->as_int64();
  if (!at || *at < 0 || static_cast<size_t>(*at) >= blocks_.size()) return;
  Block& block = blocks_[static_cast<size_t>(*at)];
  const std::string type = StringMember(*delta, "type");
  auto initial = [&](std::string_view key) {
    for (const auto& [k, v] : block.fields) {
      if (k == key) {
        auto doc = json::Document::Parse(v);
        if (doc && doc->root().is_string()) return doc->root().as_string();
      }
    }
    return std::string();
  };
  if (type == "text_delta") {
    if (block.type != "text") return;
    std::string piece = StringMember(*delta, "text");
    if (!block.text) block.text = initial("text");
    if (Spend(piece.size())) *block.text += piece;
  } else if (type == "thinking_delta") {
    if (block.type != "thinking") return;
    std::string piece = StringMember(*delta, "thinking");
    if (!block.thinking) block.thinking = initial("thinking");
    if (Spend(piece.size())) *block.thinking += piece;
  } else if (type == "signature_delta") {
    if (block.type != "thinking") return;
    auto signature = Member(*delta, "signature");
    if (signature && Spend(signature->raw().size()))
      block.signature = std::string(signature->raw());
  } else if (type == "citations_delta") {
    if (block.type != "text") return;
    if (!block.citations) {
      block.citations.emplace();
      for (const auto& [k, v] : block.fields) {
        if (k != "citations") continue;
        auto doc = json::Document::Parse(v);
        if (doc && doc->root().is_array()) {
          for (json::Node c : doc->root().elements()) block.citations->emplace_back(c.raw());
        }
      }
    }
    auto citation = Member(*delta, "citation");
    if (citation && Spend(citation->raw().size())) block.citations->emplace_back(citation->raw());
  } else if (type == "input_json_delta") {
    if (block.type != "tool_use" && block.type != "server_tool_use") return;
    std::string piece = StringMember(*delta, "partial_json");
    if (!block.input_json) block.input_json.emplace();
    if (Spend(piece.size())) *block.input_json += piece;
  } else {
    if (Spend(delta->raw().size())) block.unknown_deltas.emplace_back(delta->raw());
  }
}

void StreamAccumulator::OnMessageDelta(const json::Node& event) {
  auto delta = Member(event, "delta");
  // Like the libraries: the stop fields are replaced by what the delta says, absent ones too.
  for (std::string_view key : {"stop_reason", "stop_sequence", "stop_details"}) {
    auto value = delta ? Member(*delta, key) : std::nullopt;
    if (value) {
      SetField(message_, key, value->raw());
    } else {
      EraseField(message_, key);
    }
  }
  if (delta) {
    if (auto container = Member(*delta, "container"); container && !container->is_null()) {
      SetField(message_, "container", container->raw());
    }
  }
  // Members beside the delta and the usage (context_management, ...) go onto the message.
  for (json::Member m : event.members()) {
    std::string scratch;
    const std::string_view key = m.key.string_view(scratch);
    if (key == "type" || key == "delta" || key == "usage" || m.value.is_null()) continue;
    SetField(message_, key, m.value.raw());
  }
  auto usage = Member(event, "usage");
  if (!usage || !usage->is_object()) return;
  has_usage_ = true;
  if (auto output = Member(*usage, "output_tokens")) {
    SetField(usage_, "output_tokens", output->raw());
  } else {
    EraseField(usage_, "output_tokens");
  }
  // The other counters are whole-message totals, whatever their names: a present one
  // replaces the message's.
  for (json::Member m : usage->members()) {
    std::string scratch;
    const std::string_view key = m.key.string_view(scratch);
    if (key != "output_tokens" && !m.value.is_null()) SetField(usage_, key, m.value.raw());
  }
}

void StreamAccumulator::OnError(const json::Node& event) {
  auto error = Member(event, "error");
  failure_reason_ = kFailureErrorEvent;
  failure_error_ = error ? std::string(error->raw()) : std::string(event.raw());
  std::string message = error ? StringMember(*error, "message") : std::string();
  std::string kind = error ? StringMember(*error, "type") : std::string();
  failure_message_ = kind.empty() ? message : kind + ": " + message;
  if (failure_message_.empty()) failure_message_ = failure_error_;
}

std::string StreamAccumulator::MarkCut(std::string_view reason, std::string_view kind) {
  const bool shutdown = base::PastShutdownDeadline();
  std::string message =
      shutdown ? "stream cut by shutdown: " + std::string(reason) : std::string(reason);
  // An error event already said what went wrong; the record keeps it.
  if (failure_reason_ == kFailureErrorEvent) {
    return message + ", after the stream's error event " + failure_message_;
  }
  failure_reason_ = shutdown ? kFailureShutdown : kind;
  failure_message_ = message;
  failure_error_ = APIErrorObject(failure_message_);
  return message;
}

void StreamAccumulator::WriteBlock(json::Writer& out, const Block& block) {
  bool wrote_text = false, wrote_thinking = false, wrote_signature = false;
  bool wrote_citations = false, wrote_input = false;
  auto write_citations = [&] {
    out.BeginArray();
    for (const std::string& c : *block.citations) out.Raw(c);
    out.EndArray();
  };
  // The input the pieces add up to; {} when there were none, and when they are no whole JSON
  // text (a stream cut short) the pieces are kept beside it as they came.
  auto write_input = [&] {
    if (!block.input_json->empty() && json::Validate(*block.input_json)) {
      out.Raw(*block.input_json);
    } else if (auto partial = CompletePartialJSON(*block.input_json)) {
      out.Raw(*partial);  // as far as it goes, as the libraries parse it
    } else {
      out.BeginObject();
      out.EndObject();
    }
  };
  out.BeginObject();
  for (const auto& [key, raw] : block.fields) {
    out.Key(key);
    if (key == "text" && block.text) {
      out.String(*block.text);
      wrote_text = true;
    } else if (key == "thinking" && block.thinking) {
      out.String(*block.thinking);
      wrote_thinking = true;
    } else if (key == "signature" && block.signature) {
      out.Raw(*block.signature);
      wrote_signature = true;
    } else if (key == "citations" && block.citations) {
      write_citations();
      wrote_citations = true;
    } else if (key == "input" && block.input_json) {
      write_input();
      wrote_input = true;
    } else {
      out.Raw(raw);
    }
  }
  if (block.text && !wrote_text) {
    out.Key("text");
    out.String(*block.text);
  }
  if (block.thinking && !wrote_thinking) {
    out.Key("thinking");
    out.String(*block.thinking);
  }
  if (block.signature && !wrote_signature) {
    out.Key("signature");
    out.Raw(*block.signature);
  }
  if (block.citations && !wrote_citations) {
    out.Key("citations");
    write_citations();
  }
  if (block.input_json && !wrote_input) {
    out.Key("input");
    write_input();
  }
  if (block.input_json && !block.input_json->empty() && !json::Validate(*block.input_json)) {
    out.Key("partial_json");
    out.String(*block.input_json);
  }
  if (!block.unknown_deltas.empty()) {
    out.Key("unknown_deltas");
    out.BeginArray();
    for (const std::string& d : block.unknown_deltas) out.Raw(d);
    out.EndArray();
  }
  out.EndObject();
}

size_t StreamAccumulator::MessageSizeBound() const {
  size_t bound = 256;
  auto add = [&](std::string_view text) { bound += json::EscapedSizeBound(text) + 8; };
  auto add_fields = [&](const Fields& fields) {
    for (const auto& [key, raw] : fields) {
      add(key);
      add(raw);
    }
  };
  add_fields(message_);
  add_fields(usage_);
  for (const Block& block : blocks_) {
    add_fields(block.fields);
    for (const auto* text : {&block.text, &block.thinking, &block.signature, &block.input_json}) {
      if (*text) add(**text);
    }
    if (block.input_json) add(*block.input_json);  // kept again as partial_json when cut
    if (block.citations) {
      for (const std::string& c : *block.citations) add(c);
    }
    for (const std::string& d : block.unknown_deltas) add(d);
  }
  return bound;
}

std::string StreamAccumulator::ReassembledMessage() const {
  Fields message = message_;
  if (!started_) {
    message = {{"type", "\"message\""}, {"role", "\"assistant\""}};
  }
  bool wrote_content = false, wrote_usage = false;
  json::Writer out;
  out.Reserve(MessageSizeBound());  // written once, without growing on the way
  auto write_content = [&] {
    out.Key("content");
    out.BeginArray();
    for (const Block& block : blocks_) WriteBlock(out, block);
    out.EndArray();
    wrote_content = true;
  };
  auto write_usage = [&] {
    out.Key("usage");
    out.BeginObject();
    for (const auto& [key, raw] : usage_) {
      out.Key(key);
      out.Raw(raw);
    }
    out.EndObject();
    wrote_usage = true;
  };
  out.BeginObject();
  for (const auto& [key, raw] : message) {
    if (key == "content") {
      write_content();
    } else if (key == "usage" && has_usage_) {
      write_usage();
    } else {
      out.Key(key);
      out.Raw(raw);
    }
  }
  if (!wrote_content) write_content();
  if (has_usage_ && !wrote_usage) write_usage();
  out.EndObject();
  return out.Take();
}

void StreamAccumulator::FillRecord(ResponseLog& log) {
  log.Body = ReassembledMessage();
  blocks_ = {};  // their texts are in the message now
  log.StreamingChunks = std::move(chunks_);
  chunks_.clear();
  if (truncated_) log.Truncated = true;
  if (failed()) log.Failure = FailureJSON(failure_reason_, failure_error_);
}

}  // namespace tapwise::model

/*
 * Rebuilds one complete message from the events of a stream while keeping the raw lines as a
 * record of what arrived. Observe stores a line and passes its payload to ObserveEvent, which
 * picks a handler by event type; the handlers update the shared message fields, usage counters and
 * content blocks. Errors and cuts are noted separately as a failure with a reason, a readable
 * message and a JSON error. FillRecord comes last, because it moves the collected state into the
 * ResponseLog. Lines and block texts have separate byte budgets, and exceeding either marks the
 * record as truncated.
 */
#include "model/stream_accumulator.h"

#include "base/logger.h"
#include "base/shutdown.h"
#include "json/document.h"
#include "json/writer.h"

namespace tapwise::model {
namespace {

void Log(const std::string& message) { base::Logger::Standard().Log(message); }

// The scan runs to the end instead of stopping at the first match, because the last of equal keys
// counts. A value that is not an object gives nothing, so lookups can be chained without checking
// the type first.
std::optional<json::Node> Member(const json::Node& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  std::optional<json::Node> found;
  std::string scratch;
  for (json::Member m : object.members()) {
    if (m.key.string_view(scratch) == key) found = m.value;  // of equal keys the last wins
  }
  return found;
}

// An absent member, one of another type and an empty string all look the same to the caller.
std::string StringMember(const json::Node& object, std::string_view key) {
  auto value = Member(object, key);
  return value && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

// The second budget is the remainder rather than another half, so an odd limit loses no byte: 101
// splits into 50 for lines and 51 for texts.
StreamAccumulator::StreamAccumulator(size_t max_bytes)
    : chunk_budget_(max_bytes / 2), text_budget_(max_bytes - max_bytes / 2) {}

// A piece is taken whole or not at all, and the first refusal empties the budget so that no later,
// shorter piece slips in after a gap. With 10 bytes left, pieces of 6, 5 and 3 keep only the
// first, although the third would have fitted into the remaining 4.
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
  // The prefix and a single space after it are optional, so "data: {}", "data:{}" and "{}" yield
  // the same payload. The stored line keeps its prefix, as it was recorded before this.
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
    // The flag is needed besides the byte count, since a shorter line could still fit later. With
    // a budget of 10 and 8 used, a line of 5 closes the list and a following line of 2 is dropped
    // too.
    chunks_full_ = true;
    truncated_ = true;
  }
}

// The type inside the payload decides the handler; the separate name matters only for "error".
// Types without a branch, such as message_stop, change nothing.
void StreamAccumulator::ObserveEvent(std::string_view payload, std::string_view name) {
  auto doc = json::Document::Parse(payload);
  if (!doc || !doc->root().is_object()) {
    Log("⚠️ Error unmarshalling streaming event: " +
        (doc ? std::string("json: cannot unmarshal non-object into map") : doc.error().message()));
    // An error event counts as a failure even when its data is plain text that cannot be parsed.
    if (name == "error") OnErrorText(payload);
    return;
  }
  const json::Node event = doc->root();
  const std::string type = StringMember(event, "type");
  // Errors are tested before ended_, so one that follows a repeated message_start is still
  // recorded.
  if (type == "error" || name == "error") {
    OnError(event);
  } else if (type == "message_start") {
    OnMessageStart(event);
  } else if (ended_) {
    return;
  } else if (type == "content_block_start") {
    OnBlockStartEvent(event);
  } else if (type == "content_block_delta") {
    OnBlockDelta(event);
  } else if (type == "content_block_stop") {
    OnBlockStop(event);
  } else if (type == "message_delta") {
    OnMessageDelta(event);
  }
}

void StreamAccumulator::OnMessageStart(const json::Node& event) {
  // A second message_start is out of order, as the libraries refuse it: the message is the
  // first one as it stood, and the lines of the rest are kept only among the chunks.
  if (started_) {
    ended_ = true;
    return;
  }
  auto message = Member(event, "message");
  // Without a message object the event is ignored and started_ stays false, so a later proper
  // message_start can still open the message.
  if (!message || !message->is_object()) return;
  started_ = true;
  // The message begins here: what came before is no part of it.
  blocks_.clear();
  usage_.clear();
  has_usage_ = false;
  message_ = FieldsOf(*message);
  // The counters are kept apart from the message because later events replace them one at a time.
  // The message's own "usage" entry stays behind and marks where they are written.
  if (auto usage = Member(*message, "usage"); usage && usage->is_object()) {
    usage_ = FieldsOf(*usage);
    has_usage_ = true;
  }
  // Blocks already inside the message take the same path as those started by events, so a later
  // index counts them as well.
  if (auto content = Member(*message, "content"); content && content->is_array()) {
    for (json::Node block : content->elements()) OnBlockStart(block);
  }
}

void StreamAccumulator::OnBlockStartEvent(const json::Node& event) {
  auto block = Member(event, "content_block");
  if (!block) return;
  // A block set aside as incomplete is the message's only until the next block begins.
  if (const std::string* set_aside = FindField(message_, "incomplete_content");
      set_aside && *set_aside != "null") {
    SetField(message_, "incomplete_content", "[]");
  }
  OnBlockStart(*block);
  // OnBlockStart has just appended a block, so back() is valid and refers to the one begun by this
  // event.
  if (blocks_.back().type != "fallback") return;
  // A fallback block names the model it switches to, and the message then reports that model
  // instead of the one it started with.
  if (auto to = Member(*block, "to")) {
    if (auto model = Member(*to, "model")) SetField(message_, "model", model->raw());
  }
}

// Blocks are identified by their position in the vector; the index in the start event is not read.
// Deltas find their block correctly only while blocks start in index order.
void StreamAccumulator::OnBlockStart(const json::Node& node) {
  StreamBlock block;
  block.fields = FieldsOf(node);
  block.type = StringMember(node, "type");
  blocks_.push_back(std::move(block));
}

// An ordinary stop needs no work, because block texts are completed when the message is written.
// Only a stop with "incomplete": true goes on.
void StreamAccumulator::OnBlockStop(const json::Node& event) {
  auto incomplete = Member(event, "incomplete");
  if (!incomplete || !incomplete->is_bool() || !incomplete->as_bool()) return;
  // The block leaves the content; in its incomplete form it alone is the message's
  // incomplete_content, which is empty when there is no such form or no such block.
  auto index = Member(event, "index");
  // A missing or non-integer index becomes -1, which fails the range check below and leaves an
  // empty array.
  const int64_t at = index ? index->as_int64().value_or(-1) : -1;
  json::Writer set_aside;
  set_aside.BeginArray();
  if (at >= 0 && static_cast<size_t>(at) < blocks_.size()) {
    // The block is moved out first because erase destroys its slot. Erasing also shifts later
    // blocks down by one, which changes the index that reaches them.
    StreamBlock block = std::move(blocks_[static_cast<size_t>(at)]);
    blocks_.erase(blocks_.begin() + at);
    if (block.MakeIncomplete()) block.Write(set_aside);
  }
  set_aside.EndArray();
  SetField(message_, "incomplete_content", set_aside.Take());
}

// A delta without a valid index, or whose known type does not suit its block, is dropped before it
// spends any budget. The block's optional members stay unset until a delta of their kind arrives.
void StreamAccumulator::OnBlockDelta(const json::Node& event) {
  auto index = Member(event, "index");
  auto delta = Member(event, "delta");
  if (!index || !delta) return;
  std::optional<int64_t> at = index->as_int64();
  if (!at || *at < 0 || static_cast<size_t>(*at) >= blocks_.size()) return;
  StreamBlock& block = blocks_[static_cast<size_t>(*at)];
  const std::string type = StringMember(*delta, "type");
  if (type == "text_delta") {
    if (block.type != "text") return;
    std::string piece = StringMember(*delta, "text");
    // The starting value is set before the budget is asked, so a refused piece still leaves it in
    // place. Later pieces are appended: "Hel" and "lo" give "Hello".
    if (!block.text) block.text = block.InitialString("text");
    if (Spend(piece.size())) *block.text += piece;
  } else if (type == "thinking_delta") {
    if (block.type != "thinking") return;
    std::string piece = StringMember(*delta, "thinking");
    if (!block.thinking) block.thinking = block.InitialString("thinking");
    if (Spend(piece.size())) *block.thinking += piece;
  } else if (type == "signature_delta") {
    if (block.type != "thinking") return;
    auto signature = Member(*delta, "signature");
    // A signature arrives whole, so a new one replaces the old. It is kept as raw JSON, with its
    // quotes.
    if (signature && Spend(signature->raw().size()))
      block.signature = std::string(signature->raw());
  } else if (type == "citations_delta") {
    if (block.type != "text") return;
    // The first citation delta copies the array the block started with, so that new citations are
    // added to those and do not displace them.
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
    // The pieces are fragments of JSON text such as {"a": and 1}, which do not parse alone, so
    // they are joined as plain strings.
    if (!block.TracksToolInput()) return;
    std::string piece = StringMember(*delta, "partial_json");
    if (!block.input_json) block.input_json.emplace();
    if (Spend(piece.size())) *block.input_json += piece;
  } else if (type == "compaction_delta") {
    if (block.type != "compaction" || !Spend(delta->raw().size())) return;
    // The delta holds the block's final value, so it replaces the block's.
    if (auto content = Member(*delta, "content")) {
      SetField(block.fields, "content", content->raw());
    } else {
      EraseField(block.fields, "content");
    }
    // Unlike content, which is erased when the delta lacks it, an absent encrypted_content leaves
    // the block's earlier value.
    if (auto encrypted = Member(*delta, "encrypted_content")) {
      SetField(block.fields, "encrypted_content", encrypted->raw());
    }
  } else {
    // Deltas of an unknown type are kept raw on their block in order of arrival, within the same
    // text budget.
    if (Spend(delta->raw().size())) block.unknown_deltas.emplace_back(delta->raw());
  }
}

void StreamAccumulator::OnMessageDelta(const json::Node& event) {
  auto delta = Member(event, "delta");
  // Like the libraries: the stop fields are replaced by what the delta says, absent ones too.
  for (std::string_view key : {"stop_reason", "stop_sequence", "stop_details"}) {
    // An event without a delta clears all three stop fields, just as a delta without them does.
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
    // Null members are skipped, so they cannot wipe out a value the message already has.
    if (key == "type" || key == "delta" || key == "usage" || m.value.is_null()) continue;
    SetField(message_, key, m.value.raw());
  }
  auto usage = Member(event, "usage");
  if (!usage || !usage->is_object()) return;
  has_usage_ = true;
  // The count replaces the earlier one and is not added to it: 1 at the start and 77 here give 77.
  // A usage object without it removes the old count.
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

// The error member is kept as raw JSON for the record, or the whole event when there is none.
void StreamAccumulator::OnError(const json::Node& event) {
  auto error = Member(event, "error");
  failure_reason_ = kFailureErrorEvent;
  failure_error_ = error ? std::string(error->raw()) : std::string(event.raw());
  std::string message = error ? StringMember(*error, "message") : std::string();
  std::string kind = error ? StringMember(*error, "type") : std::string();
  // Type and message are joined, as in "rate_limit_error: slow down". If both are empty, the raw
  // JSON serves as the message, so the text is not left blank.
  failure_message_ = kind.empty() ? message : kind + ": " + message;
  if (failure_message_.empty()) failure_message_ = failure_error_;
}

// Plain text is wrapped in an error object because FillRecord later inserts failure_error_ into
// the record as raw JSON.
void StreamAccumulator::OnErrorText(std::string_view data) {
  failure_reason_ = kFailureErrorEvent;
  failure_message_ = data.empty() ? std::string("error event") : std::string(data);
  failure_error_ = APIErrorObject(failure_message_);
}

// The returned text is for the caller, while the stored failure follows an order of precedence: an
// earlier error event stays, then a passed shutdown deadline overrides kind. During a shutdown the
// reason "timeout" becomes "stream cut by shutdown: timeout".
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

// A generous estimate used for reserving memory. Raw values are counted as if they had to be
// escaped, though they are copied as they are, so the sum leans towards too much.
size_t StreamAccumulator::MessageSizeBound() const {
  size_t bound = 256;
  auto add = [&](std::string_view text) { bound += json::EscapedSizeBound(text) + 8; };
  auto add_fields = [&](const JsonFields& fields) {
    for (const auto& [key, raw] : fields) {
      add(key);
      add(raw);
    }
  };
  add_fields(message_);
  add_fields(usage_);
  for (const StreamBlock& block : blocks_) bound += block.SizeBound();
  return bound;
}

std::string StreamAccumulator::ReassembledMessage() const {
  JsonFields message = message_;
  // If no message ever started, a minimal assistant message is written, so the body is still an
  // object with a content array.
  if (!started_) {
    message = {{"type", "\"message\""}, {"role", "\"assistant\""}};
  }
  bool wrote_content = false, wrote_usage = false;
  json::Writer out;
  out.Reserve(MessageSizeBound());  // written once, without growing on the way
  auto write_content = [&] {
    out.Key("content");
    out.BeginArray();
    for (const StreamBlock& block : blocks_) block.Write(out);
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
    // Content and usage take the place their keys had in message_start, which keeps the member
    // order. A usage value that was not an object leaves has_usage_ false and is copied raw by the
    // last branch.
    if (key == "content") {
      write_content();
    } else if (key == "usage" && has_usage_) {
      write_usage();
    } else {
      out.Key(key);
      out.Raw(raw);
    }
  }
  // Content is added at the end when the message had no such key, even if it is empty; usage only
  // when some was seen.
  if (!wrote_content) write_content();
  if (has_usage_ && !wrote_usage) write_usage();
  out.EndObject();
  return out.Take();
}

// Call this once, after the last event. The message must be built before the blocks are released,
// and a second call would overwrite Body with a message without content.
void StreamAccumulator::FillRecord(ResponseLog& log) {
  log.Body = ReassembledMessage();
  blocks_ = {};  // their texts are in the message now
  log.StreamingChunks = std::move(chunks_);
  chunks_.clear();
  // The flag is only ever raised here, so a mark already set on the record is kept.
  if (truncated_) log.Truncated = true;
  if (failed()) log.Failure = FailureJSON(failure_reason_, failure_error_);
}

}  // namespace tapwise::model

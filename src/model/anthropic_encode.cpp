/*
 * Writes the Anthropic records as JSON, one Write overload per record, with outer records calling
 * the overloads of the records nested in them. The order of the calls is the order of the keys in
 * the output, so moving a line changes the encoded text. Each condition decides between leaving a
 * key out and writing null or an empty value. The Encode functions at the end start this chain and
 * return either the text or an error.
 */
#include "model/anthropic.h"

namespace tapwise::model {

// Both keys are written unconditionally, so an answer's tool_use block comes out as
// {"type":"tool_use","text":""}.
void Write(json::Writer& w, const AnthropicContentBlock& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  w.Key("text");
  w.String(v.Text);
  w.EndObject();
}

void Write(json::Writer& w, const CacheControl& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  w.EndObject();
}

void Write(json::Writer& w, const AnthropicSystemMessage& v) {
  w.BeginObject();
  w.Key("text");
  w.String(v.Text);
  w.Key("type");
  w.String(v.Type);
  if (v.CacheControl) {
    w.Key("cache_control");
    Write(w, *v.CacheControl);
  }
  w.EndObject();
}

void Write(json::Writer& w, const AnthropicMessage& v) {
  w.BeginObject();
  w.Key("role");
  w.String(v.Role);
  w.Key("content");
  // Content that was never sent is a null value and is written as null. Objects inside it come out
  // with their keys sorted, not in the order received.
  w.Write(v.Content);
  w.EndObject();
}

void Write(json::Writer& w, const InputSchema& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  w.Key("properties");
  // Keeps a missing table (null) apart from an empty one ({}).
  if (v.Properties) {
    w.Write(*v.Properties);
  } else {
    w.Null();
  }
  if (!v.Required.empty()) {
    w.Key("required");
    WriteList(w, v.Required);
  }
  w.EndObject();
}

void Write(json::Writer& w, const Tool& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("description");
  w.String(v.Description);
  w.Key("input_schema");
  Write(w, v.InputSchema);
  w.EndObject();
}

void Write(json::Writer& w, const AnthropicRequest& v) {
  w.BeginObject();
  w.Key("model");
  w.String(v.Model);
  w.Key("messages");
  // An absent list gives null, a present but empty one gives [].
  if (v.Messages) {
    WriteList(w, *v.Messages);
  } else {
    w.Null();
  }
  w.Key("max_tokens");
  w.Int(v.MaxTokens);
  // Tests presence, not value, so an explicit temperature of 0 is written.
  if (v.Temperature) {
    w.Key("temperature");
    // JSON has no form for NaN; such a value makes the whole encoding return an error.
    w.Number(*v.Temperature);
  }
  if (!v.System.empty()) {
    w.Key("system");
    WriteList(w, v.System);
  }
  if (v.Stream) {
    w.Key("stream");
    // False is left out, so true is the only value that can reach this line.
    w.Bool(true);
  }
  if (!v.Tools.empty()) {
    w.Key("tools");
    WriteList(w, v.Tools);
  }
  if (!v.ToolChoice.is_null()) {
    w.Key("tool_choice");
    w.Write(v.ToolChoice);
  }
  w.EndObject();
}

void Write(json::Writer& w, const AnthropicUsage& v) {
  w.BeginObject();
  w.Key("input_tokens");
  w.Int(v.InputTokens);
  w.Key("output_tokens");
  w.Int(v.OutputTokens);
  // Zero stands for absent here, so a cache count explicitly sent as 0 disappears on a round trip,
  // while zero input and output counts are still written.
  if (v.CacheCreationInputTokens != 0) {
    w.Key("cache_creation_input_tokens");
    w.Int(v.CacheCreationInputTokens);
  }
  if (v.CacheReadInputTokens != 0) {
    w.Key("cache_read_input_tokens");
    w.Int(v.CacheReadInputTokens);
  }
  if (!v.ServiceTier.empty()) {
    w.Key("service_tier");
    w.String(v.ServiceTier);
  }
  w.EndObject();
}

void Write(json::Writer& w, const AnthropicResponse& v) {
  w.BeginObject();
  w.Key("content");
  if (v.Content) {
    WriteList(w, *v.Content);
  } else {
    w.Null();
  }
  w.Key("id");
  w.String(v.ID);
  w.Key("model");
  w.String(v.Model);
  w.Key("role");
  w.String(v.Role);
  w.Key("stop_reason");
  w.String(v.StopReason);
  w.Key("stop_sequence");
  // An empty stop sequence is written as "", and only an absent one as null.
  if (v.StopSequence) {
    w.String(*v.StopSequence);
  } else {
    w.Null();
  }
  w.Key("type");
  w.String(v.Type);
  w.Key("usage");
  Write(w, v.Usage);
  w.EndObject();
}

namespace {

// Writes key and value together or neither, so an empty text and a missing member encode alike.
void OptionalString(json::Writer& w, std::string_view key, const std::string& s) {
  if (s.empty()) return;
  w.Key(key);
  w.String(s);
}

void OptionalRaw(json::Writer& w, std::string_view key, const std::string& raw) {
  // A key without a value would break the JSON, so empty raw text has to drop the key as well.
  if (raw.empty()) return;
  w.Key(key);
  w.Raw(raw);
}

}  // namespace

// With all four members optional, a Delta holding nothing encodes as {}.
void Write(json::Writer& w, const Delta& v) {
  w.BeginObject();
  OptionalString(w, "type", v.Type);
  OptionalString(w, "text", v.Text);
  OptionalString(w, "name", v.Name);
  OptionalRaw(w, "input", v.Input);
  w.EndObject();
}

void Write(json::Writer& w, const ContentBlock& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  OptionalString(w, "id", v.ID);
  OptionalString(w, "name", v.Name);
  OptionalRaw(w, "input", v.Input);
  OptionalString(w, "text", v.Text);
  w.EndObject();
}

void Write(json::Writer& w, const StreamingEvent& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  // Presence decides, so index 0 is kept.
  if (v.Index) {
    w.Key("index");
    w.Int(*v.Index);
  }
  if (v.Delta) {
    w.Key("delta");
    Write(w, *v.Delta);
  }
  if (v.ContentBlock) {
    w.Key("content_block");
    Write(w, *v.ContentBlock);
  }
  w.EndObject();
}

std::vector<AnthropicContentBlock> AnthropicMessage::GetContentBlocks() const {
  std::vector<AnthropicContentBlock> blocks;
  // The type "text" is supplied here because a plain text carries none of its own.
  if (Content.is_string()) {
    blocks.push_back({"text", Content.as_string()});
  } else if (Content.is_array()) {
    for (const json::Value& item : Content.as_array()) {
      const std::string* type = item.FindString("type");
      const std::string* text = item.FindString("text");
      // Checks that both members were found as texts, not that they are non-empty. Elements such
      // as 7, or a block whose "text" is 5, are skipped without an error.
      if (type && text) blocks.push_back({*type, *text});
    }
  }
  return blocks;
}

// The record type selects the Write overload. Callers must check the result, since a number JSON
// cannot hold makes it fail.
base::Result<std::string> EncodeAnthropicRequest(const AnthropicRequest& request) {
  return Encode(request);
}

base::Result<std::string> EncodeAnthropicResponse(const AnthropicResponse& response) {
  return Encode(response);
}

base::Result<std::string> EncodeStreamingEvent(const StreamingEvent& event) {
  return Encode(event);
}

base::Result<std::string> EncodeAnthropicUsage(const AnthropicUsage& usage) {
  return Encode(usage);
}

}  // namespace tapwise::model

// The Anthropic Messages API as the proxy sees it: the request a client sends, the complete
// answer and the events of a streamed answer. Only part of the API is declared; members a
// record lacks are dropped when it is encoded again.
//
// Decoding follows json/decode.h; encoding writes keys in field order. Per field, "omitted"
// means left out when empty, zero, false or absent; every other field is always written
// (an absent optional list or table as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/document.h"
#include "json/value.h"
#include "json/writer.h"
#include "model/codec.h"

namespace tapwise::model {

// A plain text block: {"type":…,"text":…}.
struct AnthropicContentBlock {
  std::string Type;
  std::string Text;
};

struct CacheControl {
  std::string Type;  // "type"; no other member of a cache marker is kept
};

struct AnthropicSystemMessage {
  std::string Text;                                 // "text"
  std::string Type;                                 // "type"
  std::optional<model::CacheControl> CacheControl;  // "cache_control", omitted
};

struct AnthropicMessage {
  std::string Role;     // "role", not checked
  json::Value Content;  // "content": a text, an array of blocks, or whatever was sent

  // The content as text blocks: a text gives one block (also when empty); an array gives one
  // block per element that is an object with a text "type" and a text "text", in order;
  // anything else gives none.
  std::vector<AnthropicContentBlock> GetContentBlocks() const;
};

struct InputSchema {
  std::string Type;                        // "type"
  std::optional<json::Object> Properties;  // "properties", null when absent
  std::vector<std::string> Required;       // "required", omitted
};

struct Tool {
  std::string Name;                // "name"
  std::string Description;         // "description", written also when empty
  model::InputSchema InputSchema;  // "input_schema"
};

struct AnthropicRequest {
  std::string Model;                                      // "model"
  std::optional<std::vector<AnthropicMessage>> Messages;  // "messages", null when absent
  int64_t MaxTokens = 0;                                  // "max_tokens"
  std::optional<double> Temperature;                      // "temperature", omitted when absent
  std::vector<AnthropicSystemMessage> System;             // "system", omitted
  bool Stream = false;                                    // "stream", omitted
  std::vector<Tool> Tools;                                // "tools", omitted
  json::Value ToolChoice;                                 // "tool_choice", omitted when null
};

struct AnthropicUsage {
  int64_t InputTokens = 0;               // "input_tokens"
  int64_t OutputTokens = 0;              // "output_tokens"
  int64_t CacheCreationInputTokens = 0;  // "cache_creation_input_tokens", omitted
  int64_t CacheReadInputTokens = 0;      // "cache_read_input_tokens", omitted
  std::string ServiceTier;               // "service_tier", omitted
};

// No key is omitted. Blocks of other kinds (tool use, ...) decode with their type and an
// empty text.
struct AnthropicResponse {
  std::optional<std::vector<AnthropicContentBlock>> Content;  // "content", null when absent
  std::string ID;                                             // "id"
  std::string Model;                                          // "model"
  std::string Role;                                           // "role"
  std::string StopReason;                                     // "stop_reason"
  std::optional<std::string> StopSequence;                    // "stop_sequence", null when absent
  std::string Type;                                           // "type"
  AnthropicUsage Usage;                                       // "usage"
};

// Every field omitted when empty. Input holds the exact JSON text of the member.
struct Delta {
  std::string Type;   // "type"
  std::string Text;   // "text"
  std::string Name;   // "name"
  std::string Input;  // "input", raw JSON text
};

struct ContentBlock {
  std::string Type;   // "type", always written
  std::string ID;     // "id", omitted
  std::string Name;   // "name", omitted
  std::string Input;  // "input", raw JSON text, omitted
  std::string Text;   // "text", omitted
};

// One event of a streamed answer (the JSON after "data: ").
struct StreamingEvent {
  std::string Type;                                 // "type"
  std::optional<int64_t> Index;                     // "index", omitted when absent
  std::optional<model::Delta> Delta;                // "delta", omitted when absent
  std::optional<model::ContentBlock> ContentBlock;  // "content_block", omitted when absent
};

base::Status Read(json::Node n, AnthropicContentBlock& out);
base::Status Read(json::Node n, CacheControl& out);
base::Status Read(json::Node n, AnthropicSystemMessage& out);
base::Status Read(json::Node n, AnthropicMessage& out);
base::Status Read(json::Node n, InputSchema& out);
base::Status Read(json::Node n, Tool& out);
base::Status Read(json::Node n, AnthropicRequest& out);
base::Status Read(json::Node n, AnthropicUsage& out);
base::Status Read(json::Node n, AnthropicResponse& out);
base::Status Read(json::Node n, Delta& out);
base::Status Read(json::Node n, ContentBlock& out);
base::Status Read(json::Node n, StreamingEvent& out);

void Write(json::Writer& w, const AnthropicContentBlock& v);
void Write(json::Writer& w, const CacheControl& v);
void Write(json::Writer& w, const AnthropicSystemMessage& v);
void Write(json::Writer& w, const AnthropicMessage& v);
void Write(json::Writer& w, const InputSchema& v);
void Write(json::Writer& w, const Tool& v);
void Write(json::Writer& w, const AnthropicRequest& v);
void Write(json::Writer& w, const AnthropicUsage& v);
void Write(json::Writer& w, const AnthropicResponse& v);
void Write(json::Writer& w, const Delta& v);
void Write(json::Writer& w, const ContentBlock& v);
void Write(json::Writer& w, const StreamingEvent& v);

// Named forms of Decode<T> and Encode for the records other code handles directly.
base::Result<AnthropicRequest> DecodeAnthropicRequest(std::string_view json);
base::Result<std::string> EncodeAnthropicRequest(const AnthropicRequest& request);
base::Result<AnthropicResponse> DecodeAnthropicResponse(std::string_view json);
base::Result<std::string> EncodeAnthropicResponse(const AnthropicResponse& response);
base::Result<StreamingEvent> DecodeStreamingEvent(std::string_view json);
base::Result<std::string> EncodeStreamingEvent(const StreamingEvent& event);
base::Result<std::string> EncodeAnthropicUsage(const AnthropicUsage& usage);

}  // namespace tapwise::model

// Field tables of the Anthropic records. Members not listed are ignored.
#include "json/decode.h"
#include "model/anthropic.h"

namespace tapwise::model {

using json::Field;
using json::ReadMember;
using json::ReadObject;

// The table ties each JSON key to a struct member at compile time, and ReadObject fills the record
// from it. A tool_use block has no "text" member, so it keeps its type and an empty Text.
base::Status Read(json::Node n, AnthropicContentBlock& out) {
  static constexpr Field<AnthropicContentBlock> kFields[] = {
      {"type", ReadMember<&AnthropicContentBlock::Type>},
      {"text", ReadMember<&AnthropicContentBlock::Text>},
  };
  return ReadObject(n, out, kFields);
}

// With one row in the table, {"type":"ephemeral","ttl":"5m"} keeps only the type.
base::Status Read(json::Node n, CacheControl& out) {
  static constexpr Field<CacheControl> kFields[] = {
      {"type", ReadMember<&CacheControl::Type>},
  };
  return ReadObject(n, out, kFields);
}

// The cache marker is a nested record, so a plain text such as "ephemeral" in its place fails the
// decoding of the whole request.
base::Status Read(json::Node n, AnthropicSystemMessage& out) {
  static constexpr Field<AnthropicSystemMessage> kFields[] = {
      {"text", ReadMember<&AnthropicSystemMessage::Text>},
      {"type", ReadMember<&AnthropicSystemMessage::Type>},
      {"cache_control", ReadMember<&AnthropicSystemMessage::CacheControl>},
  };
  return ReadObject(n, out, kFields);
}

// Content is a json::Value and so accepts a JSON value of any shape; GetContentBlocks sorts out
// the shapes later. Numbers inside it are held as values, not as source text, so 1.50 is written
// back as 1.5.
base::Status Read(json::Node n, AnthropicMessage& out) {
  static constexpr Field<AnthropicMessage> kFields[] = {
      {"role", ReadMember<&AnthropicMessage::Role>},
      {"content", ReadMember<&AnthropicMessage::Content>},
  };
  return ReadObject(n, out, kFields);
}

// Properties is optional so that a missing member stays distinct from an empty one: the first
// encodes as null, the second as {}.
base::Status Read(json::Node n, InputSchema& out) {
  static constexpr Field<InputSchema> kFields[] = {
      {"type", ReadMember<&InputSchema::Type>},
      {"properties", ReadMember<&InputSchema::Properties>},
      {"required", ReadMember<&InputSchema::Required>},
  };
  return ReadObject(n, out, kFields);
}

// A tool without "input_schema" still decodes. Its schema keeps the defaults and is encoded with
// an empty type and null properties.
base::Status Read(json::Node n, Tool& out) {
  static constexpr Field<Tool> kFields[] = {
      {"name", ReadMember<&Tool::Name>},
      {"description", ReadMember<&Tool::Description>},
      {"input_schema", ReadMember<&Tool::InputSchema>},
  };
  return ReadObject(n, out, kFields);
}

namespace {

// "system" is a text or a list of blocks; a text reads as one text block.
base::Status ReadSystem(json::Node n, std::vector<AnthropicSystemMessage>& out) {
  if (n.is_string()) {
    // Replaces the list with a single block, so "be brief" becomes one block of type "text". The
    // original form is not remembered, and encoding writes a list. An empty text also gives one
    // block, so "system" is still written for it.
    out.assign(1, AnthropicSystemMessage{n.as_string(), "text", std::nullopt});
    return {};
  }
  return json::Read(n, out);
}

}  // namespace

// Keys match regardless of case and the later duplicate wins: "model":"a" followed by "Model":"b"
// gives "b". Only "system" needs its own reader, because it comes in two shapes.
base::Status Read(json::Node n, AnthropicRequest& out) {
  static constexpr Field<AnthropicRequest> kFields[] = {
      {"model", ReadMember<&AnthropicRequest::Model>},
      {"messages", ReadMember<&AnthropicRequest::Messages>},
      {"max_tokens", ReadMember<&AnthropicRequest::MaxTokens>},
      {"temperature", ReadMember<&AnthropicRequest::Temperature>},
      {"system", json::ReadMemberWith<&AnthropicRequest::System, ReadSystem>},
      {"stream", ReadMember<&AnthropicRequest::Stream>},
      {"tools", ReadMember<&AnthropicRequest::Tools>},
      {"tool_choice", ReadMember<&AnthropicRequest::ToolChoice>},
  };
  return ReadObject(n, out, kFields);
}

// The counts are integers, so a fractional one such as 3.5 fails the decoding of the answer that
// holds it.
base::Status Read(json::Node n, AnthropicUsage& out) {
  static constexpr Field<AnthropicUsage> kFields[] = {
      {"input_tokens", ReadMember<&AnthropicUsage::InputTokens>},
      {"output_tokens", ReadMember<&AnthropicUsage::OutputTokens>},
      {"cache_creation_input_tokens", ReadMember<&AnthropicUsage::CacheCreationInputTokens>},
      {"cache_read_input_tokens", ReadMember<&AnthropicUsage::CacheReadInputTokens>},
      {"service_tier", ReadMember<&AnthropicUsage::ServiceTier>},
  };
  return ReadObject(n, out, kFields);
}

// Content must be a list when given; a plain text there is an error, unlike in a request message.
base::Status Read(json::Node n, AnthropicResponse& out) {
  static constexpr Field<AnthropicResponse> kFields[] = {
      {"content", ReadMember<&AnthropicResponse::Content>},
      {"id", ReadMember<&AnthropicResponse::ID>},
      {"model", ReadMember<&AnthropicResponse::Model>},
      {"role", ReadMember<&AnthropicResponse::Role>},
      {"stop_reason", ReadMember<&AnthropicResponse::StopReason>},
      {"stop_sequence", ReadMember<&AnthropicResponse::StopSequence>},
      {"type", ReadMember<&AnthropicResponse::Type>},
      {"usage", ReadMember<&AnthropicResponse::Usage>},
  };
  return ReadObject(n, out, kFields);
}

base::Status Read(json::Node n, Delta& out) {
  static constexpr Field<Delta> kFields[] = {
      {"type", ReadMember<&Delta::Type>},
      {"text", ReadMember<&Delta::Text>},
      {"name", ReadMember<&Delta::Name>},
      {"input", json::ReadMemberWith<&Delta::Input, json::ReadRaw>},
  };
  return ReadObject(n, out, kFields);
}

// "input" is read raw here for the same reason as in Delta. Members the block lacks stay empty,
// which the encoder takes as a sign to leave them out.
base::Status Read(json::Node n, ContentBlock& out) {
  static constexpr Field<ContentBlock> kFields[] = {
      {"type", ReadMember<&ContentBlock::Type>},
      {"id", ReadMember<&ContentBlock::ID>},
      {"name", ReadMember<&ContentBlock::Name>},
      {"input", json::ReadMemberWith<&ContentBlock::Input, json::ReadRaw>},
      {"text", ReadMember<&ContentBlock::Text>},
  };
  return ReadObject(n, out, kFields);
}

// Index is optional because 0 is a real block position and must not be confused with an event that
// has no index, such as message_stop.
base::Status Read(json::Node n, StreamingEvent& out) {
  static constexpr Field<StreamingEvent> kFields[] = {
      {"type", ReadMember<&StreamingEvent::Type>},
      {"index", ReadMember<&StreamingEvent::Index>},
      {"delta", ReadMember<&StreamingEvent::Delta>},
      {"content_block", ReadMember<&StreamingEvent::ContentBlock>},
  };
  return ReadObject(n, out, kFields);
}

// The type argument selects the Read overload above. A body of null succeeds and gives a record
// with default values, while an array or malformed JSON gives an error.
base::Result<AnthropicRequest> DecodeAnthropicRequest(std::string_view json) {
  return Decode<AnthropicRequest>(json);
}

base::Result<AnthropicResponse> DecodeAnthropicResponse(std::string_view json) {
  return Decode<AnthropicResponse>(json);
}

base::Result<StreamingEvent> DecodeStreamingEvent(std::string_view json) {
  return Decode<StreamingEvent>(json);
}

}  // namespace tapwise::model

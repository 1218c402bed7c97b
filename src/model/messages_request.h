// The parts of a client's Messages request that the proxy acts on, read once from the body
// without copying it, and the in-place change of its model.
//
// The body itself is what the upstream and the record get; this reading serves routing and
// logging only. Every JSON object is accepted: members of unexpected kinds are passed over,
// never refused.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "model/anthropic.h"
#include "model/request_facts.h"

namespace tapwise::model {

// A byte range [begin, end) of the body.
struct ByteSpan {
  size_t begin = 0;
  size_t end = 0;
};

struct MessagesRequest {
  // Model, Stream, MaxTokens, Temperature and System as the body has them (system given as a
  // text becomes one text block); Messages, Tools and ToolChoice are not read.
  AnthropicRequest fields;
  // Where the top-level "model" value (the last one, when the key repeats) lies in the
  // body; nullopt when the body names no model.
  std::optional<ByteSpan> model_span;
  // The body as JSON text for the record: empty when it can be stored as it stands,
  // otherwise the text with each invalid UTF-8 byte replaced.
  std::string scrubbed;
  // The request's facts (session, agent kind, user texts), read in the same pass with the
  // request's headers, for the record.
  std::shared_ptr<const RequestFacts> facts;
  // The folder the client states it runs in (working_folder.h); "" when it states none.
  std::string working_folder;
};

// Fails ("json: ...") only for a body that is not a JSON object.
base::Result<MessagesRequest> ReadMessagesRequest(std::string_view body,
                                                  const http::Headers::Map& headers = {});

// The body with the value at `span` replaced by `model` as a JSON string; everything else
// byte for byte as it was.
std::string SpliceModel(std::string_view body, ByteSpan span, std::string_view model);

}  // namespace tapwise::model

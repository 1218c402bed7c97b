// The conversation of a record as the GenAI conventions' content event: the system
// instructions, the input messages and the answer as JSON texts in the conventions' shape
// (role and parts), every text with its credentials redacted. Exported only when content
// capture is switched on.
#pragma once

#include <cstdint>
#include <string>

#include "model/request_log.h"
#include "telemetry/span.h"

namespace tapwise::telemetry {

inline constexpr std::string_view kContentEventName = "gen_ai.client.inference.operation.details";

// The event, at `time_ns`, holding gen_ai.system_instructions, gen_ai.input.messages and
// gen_ai.output.messages (each only when the record has it).
SpanEvent ContentEvent(const model::RequestLog& record, int64_t time_ns);

// Anthropic content (a text or an array of blocks) as the conventions' parts: text
// {"type":"text","content":…}, tool_use {"type":"tool_call","id","name","arguments"},
// tool_result {"type":"tool_call_response","id","response"}, thinking {"type":"reasoning",
// "content"}, any other block by its type alone. Texts redacted.
std::string PartsJSON(std::string_view content_json);

}  // namespace tapwise::telemetry

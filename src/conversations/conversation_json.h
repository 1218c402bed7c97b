// JSON forms of the conversation records: members in declaration order, all of them always
// written; "message" as its compacted raw text or null; times in RFC 3339 with up to nine
// fraction digits in the zone they carry. Whole conversations can be large, so they are
// produced piece by piece for a sink that may send them on at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conversations/conversation_service.h"
#include "json/writer.h"

namespace tapwise::conversations {

// Receives JSON text in consecutive pieces.
using JSONSink = std::function<void(std::string_view)>;

void WriteConversationMessage(json::Writer& w, const ConversationMessage& m);

// The JSON of a conversation, in pieces of about one message each. When a message cannot
// be written (raw text that is not JSON) null stands in its place and the status tells.
base::Status EmitConversation(const Conversation& c, const JSONSink& sink);
// A list of conversations; null when it is empty.
base::Status EmitConversationList(const std::vector<Conversation>& list, const JSONSink& sink);

// The same texts whole: the reference the tests hold the sliced replies to.
base::Result<std::string> EncodeConversation(const Conversation& c);
base::Result<std::string> EncodeConversationList(const std::vector<Conversation>& list);

}  // namespace tapwise::conversations

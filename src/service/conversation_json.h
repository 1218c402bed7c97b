// JSON forms of the conversation records: members in declaration order, all of them always
// written; "message" as its compacted raw text or null; times in RFC 3339 with up to nine
// fraction digits in the zone they carry.
#pragma once

#include <string>
#include <vector>

#include "json/writer.h"
#include "service/conversation_service.h"

namespace tapwise::service {

void WriteConversationMessage(json::Writer& w, const ConversationMessage& m);
void WriteConversation(json::Writer& w, const Conversation& c);
// A list of conversations; null when it is empty.
void WriteConversationList(json::Writer& w, const std::vector<Conversation>& list);

}  // namespace tapwise::service

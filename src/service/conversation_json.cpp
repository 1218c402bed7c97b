/*
 * Writes conversation records as JSON, from the list down to each conversation and its messages,
 * through one shared writer. Each function emits exactly one value at the writer's current
 * position, so the caller must have the writer ready to take a value there.
 */
#include "service/conversation_json.h"

namespace tapwise::service {

void WriteConversationMessage(json::Writer& w, const ConversationMessage& m) {
  w.BeginObject();
  w.Key("parentUuid");
  if (m.ParentUUID) {
    w.String(*m.ParentUUID);
  } else {
    w.Null();
  }
  w.Key("isSidechain");
  w.Bool(m.IsSidechain);
  w.Key("userType");
  w.String(m.UserType);
  w.Key("cwd");
  w.String(m.CWD);
  w.Key("sessionId");
  w.String(m.SessionID);
  w.Key("version");
  w.String(m.Version);
  w.Key("type");
  w.String(m.Type);
  w.Key("message");
  if (m.Message) {
    // Goes in as JSON, not as a quoted string, so the stored text must already be one valid value
    // or the whole document breaks.
    w.Raw(*m.Message);
  } else {
    w.Null();
  }
  w.Key("uuid");
  w.String(m.UUID);
  w.Key("timestamp");
  w.String(m.Timestamp);
  w.EndObject();
}

void WriteConversation(json::Writer& w, const Conversation& c) {
  w.BeginObject();
  w.Key("sessionId");
  w.String(c.SessionID);
  w.Key("projectPath");
  w.String(c.ProjectPath);
  w.Key("projectName");
  w.String(c.ProjectName);
  w.Key("messages");
  // No messages gives null instead of [], so readers must accept both null and an array.
  if (c.Messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ConversationMessage& m : c.Messages) WriteConversationMessage(w, m);
    w.EndArray();
  }
  w.Key("startTime");
  w.String(base::FormatRFC3339Nano(c.StartTime));
  w.Key("endTime");
  w.String(base::FormatRFC3339Nano(c.EndTime));
  w.Key("messageCount");
  w.Int(c.MessageCount);
  w.EndObject();
}

void WriteConversationList(json::Writer& w, const std::vector<Conversation>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Conversation& c : list) WriteConversation(w, c);
  w.EndArray();
}

}  // namespace tapwise::service

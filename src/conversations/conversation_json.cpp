/*
 * Writes conversations as JSON in pieces to a sink, so a long list need not be held as one string.
 * EmitConversationList calls EmitConversation for each entry, which serializes message by message;
 * the Encode functions take the same path and gather the pieces. A failure does not stop the
 * output: the first one is returned at the end.
 */
#include "conversations/conversation_json.h"

namespace tapwise::conversations {
namespace {

void KeepFirstError(base::Status* status, const base::Status& next) {
  if (*status && !next) *status = next;
}

// On failure the gathered text is dropped, so a caller gets either the whole JSON or the error.
template <class Emit>
base::Result<std::string> Collect(Emit&& emit) {
  std::string out;
  base::Status status = emit([&](std::string_view piece) { out += piece; });
  if (!status) return std::unexpected(status.error());
  return out;
}

}  // namespace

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
    // Message already holds JSON and goes in as it is; quoting it would turn an object into a
    // string.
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

base::Status EmitConversation(const Conversation& c, const JSONSink& sink) {
  std::string head = "{\"sessionId\":" + json::Quote(c.SessionID) +
                     ",\"projectPath\":" + json::Quote(c.ProjectPath) +
                     ",\"projectName\":" + json::Quote(c.ProjectName) + ",\"messages\":";
  base::Status status;
  if (c.Messages.empty()) {
    // An empty message list is written as null, not as [].
    sink(head + "null");
  } else {
    head += '[';
    sink(head);
    for (size_t i = 0; i < c.Messages.size(); ++i) {
      json::Writer message;
      WriteConversationMessage(message, c.Messages[i]);
      // The text of a failed message is still sent, so a caller of the sink form has to check the
      // returned status.
      KeepFirstError(&status, message.status());
      if (i > 0) sink(",");
      sink(message.str());
    }
    sink("]");
  }
  sink(",\"startTime\":" + json::Quote(base::FormatRFC3339Nano(c.StartTime)) +
       ",\"endTime\":" + json::Quote(base::FormatRFC3339Nano(c.EndTime)) +
       ",\"messageCount\":" + std::to_string(c.MessageCount) + "}");
  return status;
}

base::Status EmitConversationList(const std::vector<Conversation>& list, const JSONSink& sink) {
  if (list.empty()) {
    sink("null");
    return {};
  }
  base::Status status;
  sink("[");
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) sink(",");
    KeepFirstError(&status, EmitConversation(list[i], sink));
  }
  sink("]");
  return status;
}

base::Result<std::string> EncodeConversation(const Conversation& c) {
  return Collect([&](const JSONSink& sink) { return EmitConversation(c, sink); });
}

base::Result<std::string> EncodeConversationList(const std::vector<Conversation>& list) {
  return Collect([&](const JSONSink& sink) { return EmitConversationList(list, sink); });
}

}  // namespace tapwise::conversations

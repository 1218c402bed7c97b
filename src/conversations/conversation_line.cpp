/*
 * Turns a log line into a record in two steps. ScanConversationLine walks the top-level members
 * once, with FindMember mapping each key to an id and StoreMember checking the type and keeping a
 * view of the raw token; DecodeConversationLine then resolves those views into owned strings. The
 * views point into the line, so the line has to outlive a LineFields. A known member of the wrong
 * type fails the whole line.
 */
#include "conversations/conversation_line.h"

#include "json/scanner.h"

namespace tapwise::conversations {
namespace {

// Members by folded name. kSidechain and kMessage follow the text members.
constexpr int kSidechain = LineFields::kTextMembers;
// Ids from kTextMembers up have no slot in LineFields::text, so StoreMember handles these two
// before it indexes the array.
constexpr int kMessage = LineFields::kTextMembers + 1;
constexpr int kUnknown = -1;

struct Member {
  std::string_view folded;
  int id;
};

// Names are in lower case because KeyFoldEquals folds just the key; a capital here would match
// nothing.
constexpr Member kMembers[] = {
    {"parentuuid", LineFields::kParentUUID},
    {"issidechain", kSidechain},
    {"usertype", LineFields::kUserType},
    {"cwd", LineFields::kCWD},
    {"sessionid", LineFields::kSessionID},
    {"version", LineFields::kVersion},
    {"type", LineFields::kType},
    {"message", kMessage},
    {"uuid", LineFields::kUUID},
    {"timestamp", LineFields::kTimestamp},
};

int FindMember(std::string_view key_token, bool escaped) {
  // Declared outside the branch because key may view it until the search is over.
  std::string decoded;
  std::string_view key = key_token.substr(1, key_token.size() - 2);
  if (escaped) {
    decoded = json::DecodeString(key_token);
    key = decoded;
  }
  for (const Member& m : kMembers) {
    if (KeyFoldEquals(key, m.folded)) return m.id;
  }
  return kUnknown;
}

bool StoreMember(int id, std::string_view value, LineFields* fields) {
  // A JSON value is not empty, and its first byte tells its type.
  const char first = value.front();
  if (id == kMessage) {
    // Any type passes, and null is kept as the text null, unlike an absent message.
    fields->message = value;
    return true;
  }
  if (id == kSidechain) {
    if (first == 't' || first == 'f') {
      fields->is_sidechain = first == 't';
      return true;
    }
    return first == 'n';
  }
  if (first == '"') {
    fields->text[id] = value;
    return true;
  }
  if (first != 'n') return false;
  // null clears the one pointer-like member and leaves texts as they were.
  if (id == LineFields::kParentUUID) fields->text[id] = {};
  return true;
}

std::string Text(std::string_view token) { return token.empty() ? "" : json::DecodeString(token); }

}  // namespace

bool KeyFoldEquals(std::string_view key, std::string_view lower_name) {
  size_t i = 0;
  for (char want : lower_name) {
    if (i >= key.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LONG S
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

bool ScanConversationLine(std::string_view line, LineFields* fields) {
  *fields = LineFields();
  json::Scanner s(line);
  s.SkipSpace();
  bool ok;
  if (s.Peek() == '{') {
    ok = s.Members(0, [&](std::string_view key, bool escaped, std::string_view value) {
      const int id = FindMember(key, escaped);
      return id == kUnknown || StoreMember(id, value, fields);
    });
  } else {
    // Only null decodes into a record; every other valid value has the wrong type.
    std::string_view value;
    ok = s.Value(&value, 0) && value == "null";
  }
  if (!ok) return false;
  s.SkipSpace();
  // Fails a line such as {} {}, where a second value follows the first.
  return s.AtEnd();
}

bool DecodeConversationLine(std::string_view line, ConversationMessage* message) {
  LineFields f;
  // A rejected line returns before *message is touched.
  if (!ScanConversationLine(line, &f)) return false;
  ConversationMessage m;
  // An absent or null parent has an empty token and stays unset, whereas "" is a token of two
  // bytes and gives an empty text.
  if (!f.text[LineFields::kParentUUID].empty()) {
    m.ParentUUID = json::DecodeString(f.text[LineFields::kParentUUID]);
  }
  m.IsSidechain = f.is_sidechain;
  m.UserType = Text(f.text[LineFields::kUserType]);
  m.CWD = Text(f.text[LineFields::kCWD]);
  m.SessionID = Text(f.text[LineFields::kSessionID]);
  m.Version = Text(f.text[LineFields::kVersion]);
  m.Type = Text(f.text[LineFields::kType]);
  if (!f.message.empty()) m.Message = std::string(f.message);
  m.UUID = Text(f.text[LineFields::kUUID]);
  m.Timestamp = Text(f.text[LineFields::kTimestamp]);
  m.ParsedTime = ParseMessageTime(m.Timestamp);
  *message = std::move(m);
  return true;
}

base::Time ParseMessageTime(std::string_view timestamp) {
  if (timestamp.empty()) return base::Time::Zero();
  auto t = base::ParseRFC3339(timestamp);
  return t ? *t : base::Time::Zero();
}

}  // namespace tapwise::conversations

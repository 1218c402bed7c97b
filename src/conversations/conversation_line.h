// Decoding one line of a conversation log into a ConversationMessage. The line must be one
// JSON value: null (an all-empty record) or an object whose known members have their
// types; any other line is rejected and the reader skips it.
#pragma once

#include <string_view>

#include "conversations/conversation_service.h"

namespace tapwise::conversations {

// The members of a line that decoded, as raw tokens into the line. A key matches its member
// exactly or without regard to letter case; of repeated members the later counts, and null
// leaves a member as it was (except parentUuid, which null clears).
struct LineFields {
  enum TextMember {
    kParentUUID,
    kUserType,
    kCWD,
    kSessionID,
    kVersion,
    kType,
    kUUID,
    kTimestamp,
    kTextMembers
  };
  std::string_view text[kTextMembers];  // string tokens, quotes included; empty when absent
  bool is_sidechain = false;
  std::string_view message;  // the raw value of "message"; empty when absent
};

// Checks the whole line as the record decoder would and collects its members. False when
// the line does not decode: bad JSON, a value other than an object or null, or a known
// member of the wrong type.
bool ScanConversationLine(std::string_view line, LineFields* fields);

// The whole record of a line; false as for ScanConversationLine. ParsedTime is filled from
// Timestamp.
bool DecodeConversationLine(std::string_view line, ConversationMessage* message);

// Whether a key (the decoded text) equals `lower_name`, an ASCII lower-case name, without
// regard to letter case under Unicode simple folding (so "ſ" matches "s" and the Kelvin
// sign matches "k").
bool KeyFoldEquals(std::string_view key, std::string_view lower_name);

// Timestamp read as RFC 3339, or the zero time when it is empty or unreadable.
base::Time ParseMessageTime(std::string_view timestamp);

}  // namespace tapwise::conversations

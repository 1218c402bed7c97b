// The conversation line decoder, over the JSON library's lenient scanner: it must agree with a
// plain JSON syntax check on what is JSON, never crash on deep or broken input, and keep a
// "message" that is itself valid JSON.
#include <cstdint>
#include <string>

#include "conversations/conversation_line.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_syntax.h"

using namespace tapwise;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool IsKnownKey(std::string_view key) {
  for (const char* known : {"parentUuid", "isSidechain", "userType", "cwd", "sessionId", "version",
                            "type", "message", "uuid", "timestamp"}) {
    if (EqualFold(key, known)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = fuzz::AsText(data, size);
  conversations::ConversationMessage message;
  bool decoded = conversations::DecodeConversationLine(line, &message);
  conversations::LineFields fields;
  bool scanned = conversations::ScanConversationLine(line, &fields);
  FUZZ_CHECK(decoded == scanned, "decoding and scanning disagree");

  fuzz::JsonSyntax syntax = fuzz::CheckJsonSyntax(line);
  // Near the nesting limit the two sides may count depth differently; only crashes count.
  if (syntax.max_depth > 1000) return 0;
  if (decoded) {
    FUZZ_CHECK(syntax.valid, "a line that is not JSON was decoded");
    FUZZ_CHECK(syntax.top == '{' || syntax.top == 'n', "a line other than an object was decoded");
    if (message.Message) {
      FUZZ_CHECK(fuzz::CheckJsonSyntax(*message.Message).valid, "message is not JSON");
    }
    (void)conversations::ParseMessageTime(message.Timestamp);
  } else if (syntax.valid && syntax.top == '{') {
    // An object without any known member has nothing that could fail.
    bool known = false;
    for (const auto& key : syntax.top_keys) known = known || IsKnownKey(key);
    FUZZ_CHECK(known, "a JSON object without known members was rejected");
  }
  return 0;
}

#include "conversations/conversation_text.h"

#include "base/text_cut.h"
#include "json/scanner.h"

namespace tapwise::conversations {
namespace {

// The decoded text of a key token, which generic objects match exactly.
bool KeyIs(std::string_view token, bool escaped, std::string_view name) {
  if (!escaped) return token.substr(1, token.size() - 2) == name;
  return json::DecodeString(token) == name;
}

struct TextBlock {
  std::string_view type;  // last "type" member's raw value
  std::string_view text;  // last "text" member's raw value
  std::string_view content;
};

// The members of the object `raw` that the extraction looks at; false when it is no object.
bool ReadBlock(std::string_view raw, TextBlock* block) {
  json::Scanner s(raw);
  return s.Members(0, [&](std::string_view key, bool escaped, std::string_view value) {
    if (KeyIs(key, escaped, "type")) {
      block->type = value;
    } else if (KeyIs(key, escaped, "text")) {
      block->text = value;
    } else if (KeyIs(key, escaped, "content")) {
      block->content = value;
    }
    return true;
  });
}

// The text of a block of type "text" with a non-empty string "text", or "".
std::string BlockText(const TextBlock& block) {
  if (block.type.empty() || block.type.front() != '"' || block.text.empty() ||
      block.text.front() != '"') {
    return "";
  }
  if (json::DecodeString(block.type) != "text") return "";
  return json::DecodeString(block.text);
}

// The first text block of the array `raw`, or "".
std::string FirstTextBlock(std::string_view raw) {
  std::string found;
  json::Scanner s(raw);
  s.Elements(0, [&](std::string_view element) {
    if (element.front() != '{') return true;
    TextBlock block;
    if (ReadBlock(element, &block)) found = BlockText(block);
    return found.empty();  // stop at the first text
  });
  return found;
}

std::string_view Trimmed(std::string_view raw) {
  json::Scanner s(raw);
  s.SkipSpace();
  std::string_view value;
  if (!s.Value(&value, 0)) return {};
  s.SkipSpace();
  return s.AtEnd() ? value : std::string_view();
}

}  // namespace

std::string ExtractTextFromMessage(std::string_view raw) {
  const std::string_view value = Trimmed(raw);
  if (value.empty()) return "";
  switch (value.front()) {
    case '"':
      return json::DecodeString(value);
    case '[':
      return FirstTextBlock(value);
    case '{': {
      TextBlock block;
      if (!ReadBlock(value, &block)) return "";
      if (!block.content.empty() && block.content.front() == '[') {
        std::string text = FirstTextBlock(block.content);
        if (!text.empty()) return text;
      }
      if (!block.content.empty() && block.content.front() == '"') {
        std::string text = json::DecodeString(block.content);
        if (!text.empty()) return text;
      }
      return BlockText(block);
    }
    default:
      return "";
  }
}

std::string PreviewText(std::string_view text) {
  if (text.size() <= base::kPreviewBytes) return std::string(text);
  std::string preview(base::CutAtCharBoundary(text, base::kPreviewBytes));
  preview += "...";
  return preview;
}

}  // namespace tapwise::conversations

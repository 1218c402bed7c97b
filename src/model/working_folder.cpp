#include "model/working_folder.h"

#include <optional>

#include "base/ascii.h"

namespace tapwise::model {
namespace {

constexpr std::string_view kMarker = "orking directory: ";  // "Working" and "Primary working"
// How many messages from the start are looked at for a system message that states it.
constexpr size_t kLeadingMessages = 8;

bool Usable(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  for (size_t at = path.find("/.."); at != std::string_view::npos; at = path.find("/..", at + 1)) {
    if (at + 3 == path.size() || path[at + 3] == '/') return false;
  }
  return true;
}

// The folder the first text block of a message's content states.
std::string_view FolderOfContent(json::Node content, std::string& scratch) {
  if (content.is_string()) return StatedWorkingFolder(content.string_view(scratch));
  if (!content.is_array()) return {};
  for (json::Node block : content.elements()) {
    if (!block.is_object()) continue;
    for (json::Member m : block.members()) {
      if (m.key.string_view(scratch) != "text" || !m.value.is_string()) continue;
      const std::string_view folder = StatedWorkingFolder(m.value.string_view(scratch));
      if (!folder.empty()) return folder;
    }
  }
  return {};
}

}  // namespace

std::string_view StatedWorkingFolder(std::string_view text) {
  for (size_t at = text.find(kMarker); at != std::string_view::npos;
       at = text.find(kMarker, at + 1)) {
    const size_t line = text.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
    std::string_view head = base::TrimASCII(text.substr(line, at - line));
    if (head.starts_with("- ")) head.remove_prefix(2);
    if (head != "W" && head != "Primary w") continue;
    const std::string_view rest = text.substr(at + kMarker.size());
    const std::string_view path = base::TrimASCII(rest.substr(0, rest.find('\n')), " \t\r");
    return Usable(path) ? path : std::string_view();
  }
  return {};
}

std::string WorkingFolderOf(const std::vector<AnthropicSystemMessage>& system,
                            json::Node messages) {
  for (const AnthropicSystemMessage& block : system) {
    const std::string_view folder = StatedWorkingFolder(block.Text);
    if (!folder.empty()) return std::string(folder);
  }
  if (!messages.is_array()) return {};
  std::string scratch;
  size_t looked_at = 0;
  for (json::Node message : messages.elements()) {
    if (++looked_at > kLeadingMessages) break;
    if (!message.is_object()) continue;
    bool system_role = false;
    std::optional<json::Node> content;
    for (json::Member m : message.members()) {
      const std::string_view key = m.key.string_view(scratch);
      if (key == "role") {
        system_role = m.value.is_string() && m.value.string_view(scratch) == "system";
      } else if (key == "content") {
        content = m.value;
      }
    }
    if (!system_role || !content) continue;
    // A view into `scratch` at most: copied before it is used again.
    const std::string_view folder = FolderOfContent(*content, scratch);
    if (!folder.empty()) return std::string(folder);
  }
  return {};
}

}  // namespace tapwise::model

#include "model/prompt_diff.h"

#include <algorithm>

#include "base/shared_prefix.h"
#include "json/document.h"

namespace tapwise::model {
namespace {

// The elements of one part of a prompt, as nodes of their document.
struct Part {
  const json::Document* doc = nullptr;
  std::vector<json::Node> elements;
};

// The text of a node as the cache sees it: without its cache_control members (at any
// depth), without white space between tokens, and with a text given as a plain string
// written as the one text block it stands for (a "content" or system string). Two blocks
// that differ only in their marks or in that spelling compare equal.
void AppendUnmarked(json::Node n, std::string& out);

void AppendTextBlock(json::Node text, std::string& out) {
  out += "{\"type\":\"text\",\"text\":";
  out += text.raw();
  out += '}';
}

void AppendUnmarked(json::Node n, std::string& out) {
  if (n.is_object()) {
    out += '{';
    bool first = true;
    for (auto [key, value] : n.members()) {
      if (key.raw() == "\"cache_control\"") continue;
      if (!first) out += ',';
      first = false;
      out += key.raw();
      out += ':';
      if (key.raw() == "\"content\"" && value.is_string()) {
        out += '[';
        AppendTextBlock(value, out);
        out += ']';
      } else {
        AppendUnmarked(value, out);
      }
    }
    out += '}';
  } else if (n.is_array()) {
    out += '[';
    bool first = true;
    for (json::Node e : n.elements()) {
      if (!first) out += ',';
      first = false;
      AppendUnmarked(e, out);
    }
    out += ']';
  } else {
    out += n.raw();
  }
}

std::string Unmarked(json::Node n) {
  std::string out;
  if (n.is_string()) {
    AppendTextBlock(n, out);  // a system prompt given as one text
  } else {
    AppendUnmarked(n, out);
  }
  return out;
}

Part PartOf(const json::Document& doc, std::string_view name) {
  Part part{&doc, {}};
  for (auto [key, value] : doc.root().members()) {
    std::string scratch;
    if (key.string_view(scratch) != name) continue;
    if (value.is_array()) {
      for (json::Node e : value.elements()) part.elements.push_back(e);
    } else if (!value.is_null()) {
      part.elements.push_back(value);  // a system prompt given as one text
    }
  }
  return part;
}

int64_t OffsetIn(const Part& part, json::Node n) {
  return static_cast<int64_t>(n.raw().data() - part.doc->text().data());
}

// The changes of elements [0, count) of a part, in order.
void Compare(std::string_view name, const Part& older, const Part& newer, size_t count,
             std::vector<BlockChange>& out) {
  for (size_t i = 0; i < count; ++i) {
    const bool in_older = i < older.elements.size();
    const bool in_newer = i < newer.elements.size();
    BlockChange change{std::string(name), static_cast<int64_t>(i), "", 0};
    if (!in_older) {
      change.kind = "added";
      change.offset = OffsetIn(newer, newer.elements[i]);
    } else if (!in_newer) {
      change.kind = "removed";
      change.offset = OffsetIn(older, older.elements[i]);
    } else if (older.elements[i].raw() == newer.elements[i].raw()) {
      continue;
    } else {
      const bool marks_only = Unmarked(older.elements[i]) == Unmarked(newer.elements[i]);
      change.kind = marks_only ? "cache_control" : "changed";
      change.offset = OffsetIn(newer, newer.elements[i]);
    }
    out.push_back(std::move(change));
  }
}

}  // namespace

base::Result<PromptDiff> DiffPrompts(std::string_view older, std::string_view newer) {
  auto old_doc = json::Document::ParseInPlace(older);
  if (!old_doc) return base::Fail(old_doc.error(), "failed to read the earlier body");
  auto new_doc = json::Document::ParseInPlace(newer);
  if (!new_doc) return base::Fail(new_doc.error(), "failed to read the body");
  if (!old_doc->root().is_object() || !new_doc->root().is_object()) {
    return base::Fail("a request body is not a JSON object");
  }
  PromptDiff diff;
  if (older != newer) {
    diff.first_difference = static_cast<int64_t>(base::SharedPrefixLength(older, newer));
  }
  for (std::string_view name : {"tools", "system"}) {
    Part a = PartOf(*old_doc, name), b = PartOf(*new_doc, name);
    Compare(name, a, b, std::max(a.elements.size(), b.elements.size()), diff.changed);
  }
  Part a = PartOf(*old_doc, "messages"), b = PartOf(*new_doc, "messages");
  // Messages past the older prompt's last are the append, not a change.
  Compare("messages", a, b, a.elements.size(), diff.changed);
  if (b.elements.size() > a.elements.size()) {
    diff.appended_messages = static_cast<int64_t>(b.elements.size() - a.elements.size());
  }
  for (const BlockChange& c : diff.changed) {
    if (c.kind != "cache_control") {
      diff.broken_at = c;
      break;
    }
  }
  return diff;
}

}  // namespace tapwise::model

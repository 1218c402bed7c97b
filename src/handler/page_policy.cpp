/*
 * Scans a page's HTML with a small tag reader to find its inline scripts and turn them into a
 * Content-Security-Policy, and to spot event-handler attributes. The scanners share helpers that
 * find text regardless of letter case, find a tag's end past quoted values, and list attribute
 * names. They keep no state and work on views into the caller's page.
 */
#include "handler/page_policy.h"

#include "base/ascii.h"
#include "base/hash.h"

namespace tapwise::handler {
namespace {

// The position of `needle` (lower case) in `text` at or after `from`, ignoring letter case.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
  // The bound is written as a sum because a subtraction would wrap around when the text is shorter
  // than the needle.
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && base::ToLowerASCII(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The hyphen belongs to a name, so data-src is read as one name and is not mistaken for src.
bool IsNameChar(char c) {
  c = base::ToLowerASCII(c);
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

// The attribute names of a tag's inside (between the tag name and ">"), lower case.
std::vector<std::string> AttributeNames(std::string_view inside) {
  // For ` src="a.js" defer` the result is src and defer; values are skipped.
  std::vector<std::string> names;
  size_t i = 0;
  while (i < inside.size()) {
    if (!IsNameChar(inside[i])) {
      ++i;
      continue;
    }
    std::string name;
    while (i < inside.size() && IsNameChar(inside[i])) name += base::ToLowerASCII(inside[i++]);
    names.push_back(name);
    while (i < inside.size() && inside[i] == ' ') ++i;
    if (i < inside.size() && inside[i] == '=') {
      ++i;
      while (i < inside.size() && inside[i] == ' ') ++i;
      // A quoted value is jumped over whole, so title="src" yields only title. Without a closing
      // quote the rest of the tag counts as value.
      if (i < inside.size() && (inside[i] == '"' || inside[i] == '\'')) {
        size_t close = inside.find(inside[i], i + 1);
        i = close == std::string_view::npos ? inside.size() : close + 1;
      } else {
        while (i < inside.size() && inside[i] != ' ' && inside[i] != '\t' && inside[i] != '\n') {
          ++i;
        }
      }
    }
  }
  return names;
}

// The end of the tag that starts at `open` ("<"), honouring quoted attribute values.
size_t TagEnd(std::string_view html, size_t open) {
  // Holds the quote character that is open, or 0. In <a title="x>y"> the first > is inside quotes,
  // so the second one ends the tag.
  char quote = 0;
  for (size_t i = open + 1; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// The views point into `html`, which must outlive them. An unfinished tag or element ends the
// search, and the scripts found before it are returned.
std::vector<std::string_view> InlineScripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  size_t at = 0;
  while ((at = FindNoCase(html, "<script", at)) != std::string_view::npos) {
    size_t end = TagEnd(html, at);
    if (end == std::string_view::npos) break;
    // 7 is the length of "<script"; the 8 further down is that of "</script".
    std::string_view inside = html.substr(at + 7, end - at - 7);
    size_t close = FindNoCase(html, "</script", end + 1);
    if (close == std::string_view::npos) break;
    bool external = false;
    for (const std::string& name : AttributeNames(inside)) external = external || name == "src";
    // The text is taken exactly, white space included, because the browser hashes the same bytes
    // and one changed byte would block the script.
    if (!external) scripts.push_back(html.substr(end + 1, close - end - 1));
    at = close + 8;
  }
  return scripts;
}

std::string PagePolicy(std::string_view html) {
  // With no inline scripts the directive stays at 'self'; each script adds one hash source.
  std::string scripts = "'self'";
  for (std::string_view script : InlineScripts(html)) {
    scripts += " 'sha256-" + base::Sha256Base64(script) + "'";
  }
  return "default-src 'self'; script-src " + scripts +
         "; script-src-attr 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

bool HasInlineEventHandlers(std::string_view html) {
  size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    // Tags inside a comment are not elements, so the whole comment is skipped.
    if (html.substr(at, 4) == "<!--") {
      size_t close = html.find("-->", at);
      if (close == std::string_view::npos) return false;
      at = close + 3;
      continue;
    }
    size_t end = TagEnd(html, at);
    if (end == std::string_view::npos) return false;
    std::string_view inside = html.substr(at + 1, end - at - 1);
    // Only a match at position 0 counts, so the closing tag, whose inside starts with a slash, is
    // not taken for a script.
    bool script = FindNoCase(inside, "script", 0) == 0;
    std::vector<std::string> names = AttributeNames(inside);
    for (size_t i = 1; i < names.size(); ++i) {  // names[0] is the tag name
      // The length test leaves out an attribute named just "on".
      if (names[i].size() > 2 && names[i].starts_with("on")) return true;
    }
    at = end + 1;
    if (script) {  // a script's text holds no tags
      size_t close = FindNoCase(html, "</script", at);
      if (close == std::string_view::npos) return false;
      at = close + 1;
    }
  }
  return false;
}

}  // namespace tapwise::handler

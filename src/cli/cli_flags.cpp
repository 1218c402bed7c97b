/*
 * Turns a command's words into named values and positional words, and the times a user types into
 * RFC 3339 text. ParseFlags walks the words once, looks each flag up with Find in the rules the
 * caller passes, and stops at the first problem. TimeAgo works on a single value already parsed.
 */
#include "cli/cli_flags.h"

#include "base/time.h"
#include "config/config.h"

namespace tapwise::cli {
namespace {

const FlagRule* Find(std::span<const FlagRule> rules, std::string_view name, bool short_form) {
  for (const FlagRule& s : rules) {
    if (short_form ? s.alias == name : s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

std::string ParsedFlags::Get(std::string_view name) const {
  auto it = values.find(std::string(name));
  return it == values.end() ? "" : it->second;
}

base::Result<ParsedFlags> ParseFlags(std::span<const std::string> args,
                                     std::span<const FlagRule> rules) {
  ParsedFlags out;
  bool flags_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (flags_ended || arg == "-" || !arg.starts_with("-")) {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flags_ended = true;
      continue;
    }
    const bool long_form = arg.starts_with("--");
    std::string_view name = std::string_view(arg).substr(long_form ? 2 : 1);
    std::optional<std::string> inline_value;
    // Long flags split at the first '=': --session=a=b gives "a=b", while -q=x is looked up whole,
    // as "q=x".
    if (size_t eq = name.find('='); long_form && eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const FlagRule* rule = Find(rules, name, !long_form);
    if (rule == nullptr) return base::Fail("unknown flag " + arg);
    const std::string key(rule->name);
    // Keys are the rule's full name, so -q and --q count as the same flag.
    if (out.values.contains(key)) return base::Fail("--" + key + " is given twice");
    if (rule->is_switch) {
      if (inline_value) return base::Fail("--" + key + " takes no value");
      out.values[key] = "true";
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return base::Fail("--" + key + " needs a value");
      // The next word is taken whatever it looks like: "-q --json" sets q to "--json".
      inline_value = args[++i];
    }
    out.values[key] = *inline_value;
  }
  return out;
}

std::optional<std::string> TimeAgo(std::string_view text, int64_t now) {
  // Days or a duration, as retention is written.
  if (auto age = config::ParseRetention(text)) {
    base::Time t;
    // The age is in nanoseconds: 1d is 86400 s, so now 1735689600 gives 1735603200.
    t.seconds = now - *age / 1'000'000'000;
    return base::FormatRFC3339(t);
  }
  if (text.size() == 10) {
    if (auto day = base::ParseRFC3339(std::string(text) + "T00:00:00Z")) {
      return base::FormatRFC3339(*day);
    }
  }
  // Parsed just to check it; the returned text keeps its own offset.
  if (auto t = base::ParseRFC3339(text)) return std::string(text);
  return std::nullopt;
}

}  // namespace tapwise::cli

/*
 * Takes a history command from its words to its exit status. RunHistoryCommand finds the command
 * in a table, parses the words against the common flags plus its own, settles which Tapwise to
 * ask, and hands a CommandContext to the table's run function. The helpers those functions share
 * are here too: flag checks, query building, fetching and output. CheckListingFlags has to run
 * before FilterQuery or TimeFlag, because those two do not report a bad time.
 */
#include "cli/history_commands.h"

#include <unistd.h>

#include <ctime>

#include "cli/command_context.h"
#include "cli/table.h"
#include "config/config.h"
#include "config/settings_report.h"
#include "model/json_lookup.h"

namespace tapwise::cli {
namespace {

constexpr FlagRule kCommon[] = {{"url"}, {"json", "", true}, {"help", "h", true}};
constexpr FlagRule kFilters[] = {{"session"}, {"agent"}, {"model"}, {"status"}, {"q", "q"},
                                 {"since"},   {"until"}, {"user"},  {"limit"},  {"page"}};

struct HistoryCommand {
  std::string_view name;
  std::string_view usage;  // what follows the name
  std::string_view summary;
  std::span<const FlagRule> flags;  // besides the common ones
  // Called once the word count has matched, so a command with positional 1 may read positional[0]
  // unchecked.
  int (*run)(CommandContext&);
  size_t positional = 0;  // words the command takes after its name
};

constexpr FlagRule kSessionFlags[] = {{"q", "q"}, {"user"}, {"limit"}, {"page"}};
constexpr FlagRule kStatsFlags[] = {{"since"}, {"by"}, {"user"}};
constexpr FlagRule kExportFlags[] = {{"format"}, {"session"}, {"agent"}, {"model"}, {"status"},
                                     {"q", "q"}, {"since"},   {"until"}, {"user"}};
constexpr FlagRule kDiffFlags[] = {{"against"}};
constexpr FlagRule kPruneFlags[] = {{"before"}, {"session"}};

// This table drives lookup, flag parsing, usage text and dispatch, so a new command needs a row
// here. Rows that leave out the last number take no words.
constexpr HistoryCommand kCommands[] = {
    {"requests",
     "[--session S] [--agent A] [--model M] [--status ok|error] [-q WORDS] [--since 1d] "
     "[--limit N]",
     "list recorded requests, newest first", kFilters, RunRequests},
    {"show", "ID", "one request: its facts, prompt and answer", {}, RunShow, 1},
    {"sessions", "[-q WORDS] [--user U] [--limit N]", "list client sessions, newest first",
     kSessionFlags, RunSessions},
    {"stats", "[--since 7d] [--by model|agent|day|user]", "requests, tokens, cost and latency",
     kStatsFlags, RunStats},
    {"export", "--format jsonl|har [filters]", "write the history to standard output", kExportFlags,
     RunExport},
    {"diff", "ID [--against ID]", "what changed in the prompt against an earlier request",
     kDiffFlags, RunDiff, 1},
    {"prune", "--before 30d | --session S", "delete older requests, or a session's", kPruneFlags,
     RunPrune},
};

const HistoryCommand* Find(std::string_view name) {
  for (const HistoryCommand& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string CommandUsage(const HistoryCommand& c) {
  return "Usage: tapwise " + std::string(c.name) + " " + std::string(c.usage) +
         " [--json] [--url URL]\n  " + std::string(c.summary) +
         "\n  --url URL   the Tapwise to ask (default: TAPWISE_URL, else http://localhost:PORT)\n"
         "  --json      the API's answer as JSON instead of a table\n";
}

void PrintErr(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an error
    // ends it silently.
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A positive whole number, or nullopt.
std::optional<int64_t> Positive(const std::string& text) {
  // Nine digits at most keep stoll from overflowing, and digits alone rule out signs and spaces:
  // "007" gives 7, while "0", "-1" and "1234567890" give nullopt.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int64_t v = std::stoll(text);
  return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
}

}  // namespace

// ParseFlags has already refused flags the command does not take, so one function can check the
// flags of several commands. The first problem found is returned without the "tapwise ..." prefix,
// which Complain adds.
std::string CheckListingFlags(const ParsedFlags& f) {
  for (const char* key : {"limit", "page"}) {
    if (f.Has(key) && !Positive(f.Get(key)))
      return std::string("--") + key + " must be a whole number above 0";
  }
  if (f.Has("status") && f.Get("status") != "ok" && f.Get("status") != "error")
    return "--status must be ok or error";
  for (const char* key : {"since", "until", "before"}) {
    if (f.Has(key) && !TimeAgo(f.Get(key), std::time(nullptr)))
      return std::string("--") + key + " must be a duration (30d, 12h), a date or an RFC 3339 time";
  }
  return "";
}

// A time that cannot be read also gives "", which QueryOf drops from the query like a flag not
// given, so CheckListingFlags must come first. A duration counts back from the clock at this call.
std::string TimeFlag(const ParsedFlags& f, const char* key) {
  return f.Has(key) ? TimeAgo(f.Get(key), std::time(nullptr)).value_or("") : "";
}

bool IsHistoryCommand(std::string_view name) { return Find(name) != nullptr; }

std::string HistoryCommandsUsage() {
  std::string out;
  for (const HistoryCommand& c : kCommands) {
    std::string name(c.name);
    // Pads to a column of 16; resize would cut a longer name.
    name.resize(16, ' ');
    out += "  " + name + std::string(c.summary) + "\n";
  }
  return out;
}

int RunHistoryCommand(std::string_view argv0, std::string_view name,
                      const std::vector<std::string>& args) {
  const HistoryCommand* command = Find(name);
  if (command == nullptr) {
    PrintErr("tapwise: unknown command " + std::string(name) + "\n");
    return kExitUsage;
  }
  std::vector<FlagRule> rules(std::begin(kCommon), std::end(kCommon));
  rules.insert(rules.end(), command->flags.begin(), command->flags.end());
  auto flags = ParseFlags(args, rules);
  if (!flags) {
    PrintErr("tapwise " + std::string(name) + ": " + flags.error().message() + "\n\n" +
             CommandUsage(*command));
    return kExitUsage;
  }
  // Looked at before the word count, so "tapwise show --help" works without an ID.
  if (flags->Has("help")) {
    PrintOut(CommandUsage(*command));
    return kExitOk;
  }
  if (flags->positional.size() != command->positional) {
    PrintErr("tapwise " + std::string(name) +
             (command->positional == 0 ? ": takes no words besides its flags"
                                       : ": needs exactly one request ID") +
             "\n\n" + CommandUsage(*command));
    return kExitUsage;
  }
  // Only the port and the token file are read; the settings' warnings are the proxy's.
  config::SettingsReport ignored;
  // Loaded after the usage checks, so a bad command line or --help does not depend on the
  // settings.
  const std::shared_ptr<const config::Config> cfg = config::Load(argv0, &ignored);
  // The url flag is read here, before the flags are moved into the context below.
  Target target = ResolveTarget(*cfg, flags->Get("url"));
  CommandContext c{std::string(name), std::move(*flags), ApiClient(std::move(target))};
  c.json = c.flags.Has("json");
  // JSON output stays free of colour codes even on a terminal.
  c.colour = !c.json && ColourWanted();
  return command->run(c);
}

void PrintOut(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int Complain(const CommandContext& c, const std::string& message, int status) {
  PrintErr("tapwise " + c.name + ": " + message + "\n");
  return status;
}

// No reply and a status other than 200 are both reported here, so a caller that gets nullopt just
// returns kExitFailure.
std::optional<std::string> Fetch(const CommandContext& c, const std::string& path_and_query) {
  auto reply = c.api.Call("GET", path_and_query);
  if (!reply) {
    Complain(c, reply.error().message(), kExitFailure);
    return std::nullopt;
  }
  if (reply->status != 200) {
    Complain(c, ReplyError(*reply), kExitFailure);
    return std::nullopt;
  }
  // Moved explicitly because body is a member of reply, which a plain return would copy.
  return std::move(reply->body);
}

std::string Text(json::Node object, std::string_view key) {
  return model::StringMember(object, key);
}

std::optional<int64_t> Int(json::Node object, std::string_view key) {
  return model::IntMember(object, key);
}

std::optional<double> Number(json::Node object, std::string_view key) {
  // A member of another type, such as a string, counts as missing.
  auto n = model::MemberOf(object, key);
  return n && n->is_number() ? n->as_double() : std::nullopt;
}

std::string IntText(std::optional<int64_t> v) { return v ? std::to_string(*v) : "—"; }

// Flags not given go in as "" and QueryOf leaves them out. The leading pairs stay in front, then
// come the plain filters, then the times, which TimeFlag makes absolute.
std::string FilterQuery(const ParsedFlags& f, QueryPairs leading) {
  for (const char* key : {"session", "agent", "model", "status", "q", "user"}) {
    leading.emplace_back(key, f.Get(key));
  }
  for (const char* key : {"since", "until"}) leading.emplace_back(key, TimeFlag(f, key));
  return QueryOf(leading);
}

std::string PathSegment(std::string_view id) {
  // Goes through QueryOf under a throwaway key, so ids are encoded in the same way as query
  // values.
  std::string q = QueryOf({{"x", std::string(id)}});
  return q.substr(3);  // "?x=" off
}

}  // namespace tapwise::cli

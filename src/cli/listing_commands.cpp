// tapwise requests, sessions and stats: listings as aligned tables.
#include <ctime>

#include "cli/command_context.h"
#include "cli/history_commands.h"
#include "cli/table.h"
#include "model/json_lookup.h"

namespace tapwise::cli {
namespace {

using Align = Table::Align;

// A failure reason wins over the status, so even a 200 with a reason is shown as bad. Without a
// reason, a missing status is dim, 200 to 299 is good and the rest is bad.
Tone StatusTone(std::optional<int64_t> status, std::string_view failure) {
  if (!failure.empty()) return Tone::kBad;
  if (!status) return Tone::kDim;
  return *status >= 200 && *status < 300 ? Tone::kGood : Tone::kBad;
}

// The status the client got, and why the request failed when it did ("500 forward").
std::string StatusText(std::optional<int64_t> status, const std::string& failure) {
  if (failure.empty()) return IntText(status);
  // A status of 0 is left out next to a reason: 0 with "forward" reads "forward".
  return status && *status > 0 ? IntText(status) + " " + failure : failure;
}

std::string Tokens(std::optional<int64_t> in, std::optional<int64_t> out) {
  // One known count is enough for the pair: 12 in and none out reads "12/—".
  if (!in && !out) return "—";
  return IntText(in) + "/" + IntText(out);
}

}  // namespace

// Checks the flags, fetches the listing, then prints the body as it came or parses it into a
// table. RunSessions and RunStats keep the same order, so a bad flag ends with kExitUsage before
// any call is made.
int RunRequests(CommandContext& c) {
  const ParsedFlags& f = c.flags;
  if (std::string problem = CheckListingFlags(f); !problem.empty())
    return Complain(c, problem, kExitUsage);
  // With no --limit the API is asked for 20 rows; with no --page the empty value drops out of the
  // query.
  const std::string query = FilterQuery(f, {{"summary", "true"},
                                            {"facts", "true"},
                                            {"limit", f.Has("limit") ? f.Get("limit") : "20"},
                                            {"page", f.Get("page")}});
  auto body = Fetch(c, "/api/requests" + query);
  // Fetch has already said what went wrong.
  if (!body) return kExitFailure;
  if (c.json) {
    PrintOut(*body + "\n");
    return kExitOk;
  }
  auto doc = json::Document::Parse(*body);
  auto list = doc ? model::MemberOf(doc->root(), "requests") : std::nullopt;
  // A 200 whose body is not JSON, or has no requests array, ends here, for example when the URL
  // belongs to some other server.
  if (!list || !list->is_array())
    return Complain(c, "unexpected answer from " + c.api.url(), kExitFailure);
  // The cells added below are matched to these columns by position, so a new column needs its cell
  // at the same place in the row.
  Table table({{"TIME"},
               {"ID"},
               {"MODEL"},
               {"AGENT"},
               {"STATUS", Align::kRight},
               {"MS", Align::kRight},
               {"TOKENS IN/OUT", Align::kRight},
               {"COST", Align::kRight},
               {"PROMPT"}});
  for (json::Node r : list->elements()) {
    const std::optional<int64_t> status = Int(r, "statusCode");
    const std::string failure = Text(r, "failureReason");
    std::optional<int64_t> ms = Int(r, "totalTime");
    // responseTime stands in when the entry has no totalTime.
    if (!ms) ms = Int(r, "responseTime");
    table.Add({{Text(r, "timestamp")},
               {Text(r, "id")},
               {Text(r, "model")},
               {Text(r, "agent")},
               {StatusText(status, failure), StatusTone(status, failure)},
               {IntText(ms)},
               {Tokens(Int(r, "inputTokens"), Int(r, "outputTokens"))},
               {Money(Number(r, "costUSD"))},
               {OneLine(Text(r, "preview"), 60)}});
  }
  // The total can exceed the rows on this page, as in "20 of 135 requests"; a missing total prints
  // as 0.
  const int64_t total = doc->root().is_object() ? Int(doc->root(), "total").value_or(0) : 0;
  PrintOut(table.Render(c.colour) + std::to_string(list->size()) + " of " + std::to_string(total) +
           " requests\n");
  return kExitOk;
}

int RunSessions(CommandContext& c) {
  const ParsedFlags& f = c.flags;
  if (std::string problem = CheckListingFlags(f); !problem.empty())
    return Complain(c, problem, kExitUsage);
  // Unlike in RunRequests no default limit is sent, so without --limit the page size is left to
  // the API.
  auto body = Fetch(c, "/api/sessions" + QueryOf({{"q", f.Get("q")},
                                                  {"user", f.Get("user")},
                                                  {"limit", f.Get("limit")},
                                                  {"page", f.Get("page")}}));
  if (!body) return kExitFailure;
  if (c.json) {
    PrintOut(*body + "\n");
    return kExitOk;
  }
  auto doc = json::Document::Parse(*body);
  auto list = doc ? model::MemberOf(doc->root(), "sessions") : std::nullopt;
  if (!list || !list->is_array())
    return Complain(c, "unexpected answer from " + c.api.url(), kExitFailure);
  Table table({{"LAST"},
               {"SESSION"},
               {"REQUESTS", Align::kRight},
               {"ERRORS", Align::kRight},
               {"TOKENS IN/OUT", Align::kRight},
               {"COST", Align::kRight},
               {"AGENTS"},
               {"TITLE"}});
  for (json::Node s : list->elements()) {
    std::string agents;
    // Names are joined with commas, "a,b"; a missing or non-array member leaves the cell empty.
    if (auto a = model::MemberOf(s, "agents"); a && a->is_array()) {
      for (json::Node name : a->elements())
        agents += (agents.empty() ? "" : ",") + name.as_string();
    }
    // The counts sit in a nested tokens object here, where the requests listing has flat members.
    auto tokens = model::MemberOf(s, "tokens");
    // A missing count prints as "—" and stays plain, since value_or(0) is not above 0.
    const std::optional<int64_t> errors = Int(s, "errors");
    table.Add({{Text(s, "lastTime")},
               {Text(s, "id")},
               {IntText(Int(s, "requests"))},
               {IntText(errors), errors.value_or(0) > 0 ? Tone::kBad : Tone::kPlain},
               {tokens ? Tokens(Int(*tokens, "input"), Int(*tokens, "output")) : "—"},
               {Money(Number(s, "costUSD"))},
               {agents},
               {OneLine(Text(s, "title"), 60)}});
  }
  PrintOut(table.Render(c.colour) + std::to_string(list->size()) + " of " +
           std::to_string(Int(doc->root(), "total").value_or(0)) + " sessions\n");
  return kExitOk;
}

// --by is not sent to the API: it picks which array of the reply becomes the table. With --json it
// is still checked, but the whole body is printed whatever it names.
int RunStats(CommandContext& c) {
  const ParsedFlags& f = c.flags;
  if (std::string problem = CheckListingFlags(f); !problem.empty())
    return Complain(c, problem, kExitUsage);
  const std::string by = f.Has("by") ? f.Get("by") : "model";
  const std::pair<std::string_view, std::string_view> groups[] = {
      {"model", "byModel"}, {"agent", "byAgent"}, {"day", "byDay"}, {"user", "byUser"}};
  std::string_view member;
  for (const auto& [name, key] : groups) {
    if (name == by) member = key;
  }
  // member is still empty when no group matched, which also refuses an empty --by.
  if (member.empty()) return Complain(c, "--by must be model, agent, day or user", kExitUsage);
  // The since value goes as typed once checked, where FilterQuery would send the absolute time.
  auto body =
      Fetch(c, "/api/stats" + QueryOf({{"since", f.Get("since")}, {"user", f.Get("user")}}));
  if (!body) return kExitFailure;
  if (c.json) {
    PrintOut(*body + "\n");
    return kExitOk;
  }
  auto doc = json::Document::Parse(*body);
  auto list = doc ? model::MemberOf(doc->root(), member) : std::nullopt;
  auto total = doc ? model::MemberOf(doc->root(), "total") : std::nullopt;
  // The chosen array alone is not enough, because the last row is built from total.
  if (!list || !list->is_array() || !total)
    return Complain(c, "unexpected answer from " + c.api.url(), kExitFailure);
  std::string title(by);
  // Relies on by being one of the four lowercase words accepted above: 'm' is 109, less 97 plus 65
  // is 77, 'M'. A group name with a digit or dash would need other handling.
  for (char& ch : title) ch = static_cast<char>(ch - 'a' + 'A');
  Table table({{title},
               {"REQUESTS", Align::kRight},
               {"ERRORS", Align::kRight},
               {"INPUT", Align::kRight},
               {"OUTPUT", Align::kRight},
               {"CACHE READ", Align::kRight},
               {"COST", Align::kRight},
               {"P50 MS", Align::kRight},
               {"P95 MS", Align::kRight}});
  // Group rows and the total share this layout. The tone applies to the whole row, except that
  // errors above 0 turn their own cell bad, even in the dim total row.
  auto add = [&](json::Node g, std::string key, Tone tone) {
    auto tokens = model::MemberOf(g, "tokens");
    auto token = [&](const char* k) { return tokens ? IntText(Int(*tokens, k)) : "—"; };
    const std::optional<int64_t> errors = Int(g, "errors");
    table.Add({{std::move(key), tone},
               {IntText(Int(g, "requests")), tone},
               {IntText(errors), errors.value_or(0) > 0 ? Tone::kBad : tone},
               {token("input"), tone},
               {token("output"), tone},
               {token("cacheRead"), tone},
               {Money(Number(g, "costUSD")), tone},
               {IntText(Int(g, "totalTimeP50")), tone},
               {IntText(Int(g, "totalTimeP95")), tone}});
  };
  for (json::Node g : list->elements()) add(g, Text(g, "key"), Tone::kPlain);
  add(*total, "total", Tone::kDim);
  PrintOut(table.Render(c.colour));
  return kExitOk;
}

}  // namespace tapwise::cli

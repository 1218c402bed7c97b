// tapwise show, export, diff and prune: one request, the whole history, two requests
// compared, and deleting part of the history.
#include <ctime>

#include "cli/command_context.h"
#include "cli/history_commands.h"
#include "cli/table.h"
#include "model/answer_facts.h"
#include "model/json_lookup.h"
#include "model/request_facts.h"
#include "model/request_log.h"

namespace tapwise::cli {
namespace {

// The facts of the request from its session's listing; nullopt when it has none.
std::optional<std::string> FactsOf(const CommandContext& c, const model::RequestLog& record) {
  // The session id comes from the request's own body and headers; without one there is no listing
  // to look in.
  const model::RequestFacts facts = model::ReadRequestFacts(record.BodyJSON(), record.Headers);
  if (facts.session_id.empty()) return std::nullopt;
  auto reply = c.api.Call("GET", "/api/sessions/" + PathSegment(facts.session_id));
  // The facts are an extra: a failed call gives nullopt without a message, and RunShow carries on
  // with the record alone.
  if (!reply || reply->status != 200) return std::nullopt;
  auto doc = json::Document::Parse(reply->body);
  auto list = doc ? model::MemberOf(doc->root(), "requests") : std::nullopt;
  if (!list || !list->is_array()) return std::nullopt;
  for (json::Node r : list->elements()) {
    // The raw JSON is copied into its own string, which outlives doc and reply and goes unchanged
    // into the --json output.
    if (Text(r, "id") == record.RequestID) return std::string(r.raw());
  }
  return std::nullopt;
}

// "a\nb" becomes two lines, each behind two spaces; empty text still gives one line holding the
// two spaces.
std::string Indented(std::string_view text) {
  std::string out = "  ";
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out += "  ";
  }
  return out + "\n";
}

// Builds RunShow's text from two sources: the record itself, and the facts from the session's
// listing, which may be missing. The prompt and the answer follow below the table, as they can run
// over many lines.
std::string Describe(const model::RequestLog& record, const std::optional<std::string>& facts_json,
                     bool colour) {
  std::optional<json::Document> facts;
  if (facts_json) {
    // Facts that do not parse count as missing.
    if (auto doc = json::Document::Parse(*facts_json)) facts = std::move(*doc);
  }
  auto fact = [&](std::string_view key) { return facts ? Text(facts->root(), key) : ""; };
  auto fact_int = [&](std::string_view key) {
    return facts ? Int(facts->root(), key) : std::optional<int64_t>();
  };
  Table table({{"FIELD"}, {"VALUE"}});
  auto row = [&](std::string name, std::string value, Tone tone = Tone::kPlain) {
    // An empty value drops its row, so the calls below pass on what they have without checking it
    // first.
    if (!value.empty()) table.Add({{std::move(name), Tone::kDim}, {std::move(value), tone}});
  };
  row("id", record.RequestID);
  row("time", record.Timestamp);
  // The arrow appears when the request was routed to a different model, "a → b"; an equal or empty
  // routed name adds nothing.
  row("model", record.Model + (record.RoutedModel.empty() || record.RoutedModel == record.Model
                                   ? ""
                                   : " → " + record.RoutedModel));
  row("user", record.User);
  row("session", fact("sessionId"));
  row("agent", fact("agent"));
  const model::AnswerFacts answer =
      record.Response ? model::ReadAnswerFacts(*record.Response) : model::AnswerFacts{};
  if (record.Response) {
    const int64_t status = record.Response->StatusCode;
    row("status", std::to_string(status), status >= 200 && status < 300 ? Tone::kGood : Tone::kBad);
    // The second part needs the ttfb fact: "1200 ms, first byte 300 ms" with it, "1200 ms"
    // without.
    row("time taken",
        std::to_string(record.Response->ResponseTime) + " ms" +
            (fact_int("ttfb") ? ", first byte " + IntText(fact_int("ttfb")) + " ms" : ""));
    row("stop reason", answer.stop_reason);
    // Without usage in the answer the row is left out instead of showing zeros.
    if (answer.usage) {
      const model::TokenUsage& u = *answer.usage;
      row("tokens", "in " + std::to_string(u.input) + ", out " + std::to_string(u.output) +
                        ", cache read " + std::to_string(u.cache_read) + ", cache write " +
                        std::to_string(u.cache_creation));
    }
    if (!record.Response->Failure.empty()) row("failure", record.Response->Failure, Tone::kBad);
  } else {
    row("status", "no answer recorded", Tone::kBad);
  }
  // The cost is read from the listing's facts, not from the record, so without them there is no
  // such row.
  if (facts) row("cost", Money(Number(facts->root(), "costUSD")));
  row("message id", answer.message_id);
  std::string out = table.Render(colour);
  const model::RequestFacts request = model::ReadRequestFacts(record.BodyJSON(), record.Headers);
  out += "\nprompt (the last user message):\n" + Indented(request.last_user_text);
  std::string said = answer.text;
  // When no text could be read from the answer, the recorded body text is shown instead, so an
  // error body can still be seen.
  if (said.empty() && record.Response) said = record.Response->BodyText;
  out += "\nanswer:\n" + Indented(said);
  return out;
}

// Whether the Tapwise deletes by --before and --session. One older than those answers any
// DELETE /api/requests by clearing the whole history, so it must not be sent one: the
// export, which came with the partial deletes, is asked for a session that does not exist.
bool DeletesPartially(const CommandContext& c) {
  auto reply = c.api.Call(
      "GET", "/api/export" + QueryOf({{"format", "jsonl"}, {"session", "tapwise-cli-probe-none"}}));
  // A call that fails outright also gives false; RunPrune then asks /health to tell that case
  // apart.
  return reply && reply->status == 200;
}

}  // namespace

// Uses Call directly instead of Fetch, because a 404 gets wording of its own that names the id.
int RunShow(CommandContext& c) {
  const std::string& id = c.flags.positional[0];
  auto reply = c.api.Call("GET", "/api/requests/" + PathSegment(id));
  if (!reply) return Complain(c, reply.error().message(), kExitFailure);
  if (reply->status == 404)
    return Complain(c, "no request " + id + " in the history", kExitFailure);
  if (reply->status != 200) return Complain(c, ReplyError(*reply), kExitFailure);
  // Decoded even for --json, since FactsOf needs the record's body and headers.
  auto record = model::DecodeRequestLog(reply->body);
  if (!record) return Complain(c, "unexpected answer from " + c.api.url(), kExitFailure);
  const std::optional<std::string> facts = FactsOf(c, *record);
  if (c.json) {
    PrintOut("{\"request\":" + reply->body + ",\"facts\":" + facts.value_or("null") + "}\n");
    return kExitOk;
  }
  PrintOut(Describe(*record, facts, c.colour));
  return kExitOk;
}

int RunExport(CommandContext& c) {
  const ParsedFlags& f = c.flags;
  const std::string format = f.Has("format") ? f.Get("format") : "jsonl";
  // The flag checks come before the stream starts, so a usage error leaves standard output empty.
  if (format != "jsonl" && format != "har")
    return Complain(c, "--format must be jsonl or har", kExitUsage);
  if (std::string problem = CheckListingFlags(f); !problem.empty())
    return Complain(c, problem, kExitUsage);
  const std::string query = FilterQuery(f, {{"format", format}});
  // Pieces are written as they arrive, so the export is not gathered into one string here; what
  // was printed before a failure stays on standard output.
  auto reply = c.api.Stream("/api/export" + query, [](std::string_view piece) { PrintOut(piece); });
  if (!reply) return Complain(c, reply.error().message(), kExitFailure);
  // The path names no single record, so a 404 is read as the export itself being absent.
  if (reply->status == 404) {
    return Complain(c,
                    "Tapwise at " + c.api.url() + " has no export: it is older than this command",
                    kExitFailure);
  }
  if (reply->status != 200) return Complain(c, ReplyError(*reply), kExitFailure);
  return kExitOk;
}

int RunDiff(CommandContext& c) {
  const std::string& id = c.flags.positional[0];
  // With no --against the empty pair drops out, and the choice of the earlier request is left to
  // the API.
  const std::string path =
      "/api/requests/" + PathSegment(id) + "/diff" + QueryOf({{"against", c.flags.Get("against")}});
  auto body = Fetch(c, path);
  if (!body) return kExitFailure;
  if (c.json) {
    PrintOut(*body + "\n");
    return kExitOk;
  }
  auto doc = json::Document::Parse(*body);
  if (!doc || !doc->root().is_object())
    return Complain(c, "unexpected answer from " + c.api.url(), kExitFailure);
  Table table({{"FIELD"}, {"VALUE"}});
  for (json::Member m : doc->root().members()) {
    const std::string key = m.key.as_string();
    // The table holds single values: objects and arrays are skipped, and summary is printed below
    // it as running text.
    if (key == "summary" || m.value.is_object() || m.value.is_array()) continue;
    // Strings are shown without their JSON quotes and escapes, other values as their JSON text,
    // such as 3, true or null.
    table.Add({{key, Tone::kDim},
               {m.value.is_string() ? m.value.as_string() : std::string(m.value.raw())}});
  }
  const std::string summary = Text(doc->root(), "summary");
  PrintOut(table.Render(c.colour) + (summary.empty() ? "" : "\n" + summary + "\n"));
  return kExitOk;
}

int RunPrune(CommandContext& c) {
  const ParsedFlags& f = c.flags;
  if (!f.Has("before") && !f.Has("session")) {
    return Complain(c, "say what to delete: --before 30d (older requests) or --session S",
                    kExitUsage);
  }
  if (std::string problem = CheckListingFlags(f); !problem.empty())
    return Complain(c, problem, kExitUsage);
  if (!DeletesPartially(c)) {
    // The probe's false may mean an older Tapwise or one that cannot be reached. If this call
    // fails too, its error is shown; a reply of any status leads to the message about age.
    auto alive = c.api.Call("GET", "/health");
    if (!alive) return Complain(c, alive.error().message(), kExitFailure);
    return Complain(c,
                    "Tapwise at " + c.api.url() +
                        " cannot delete part of the history (it is older than this command); "
                        "nothing was deleted",
                    kExitFailure);
  }
  // before goes as an absolute time, with 30d counted back from now by TimeFlag, and session goes
  // as typed. When both flags have values, both are sent in the one call.
  auto reply = c.api.Call("DELETE", "/api/requests" + QueryOf({{"before", TimeFlag(f, "before")},
                                                               {"session", f.Get("session")}}));
  if (!reply) return Complain(c, reply.error().message(), kExitFailure);
  if (reply->status != 200) return Complain(c, ReplyError(*reply), kExitFailure);
  if (c.json) {
    PrintOut(reply->body + "\n");
    return kExitOk;
  }
  auto doc = json::Document::Parse(reply->body);
  // A 200 without a readable count still ends with kExitOk; the line then reads "Deleted —
  // requests".
  const std::optional<int64_t> deleted = doc ? Int(doc->root(), "deleted") : std::nullopt;
  PrintOut("Deleted " + IntText(deleted) + " requests\n");
  return kExitOk;
}

}  // namespace tapwise::cli

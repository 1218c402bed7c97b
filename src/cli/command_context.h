// What every history command works with: its flags, the API client, the output style, and
// the helpers for printing and for reading the API's JSON. Internal to src/cli.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/api_client.h"
#include "cli/cli_flags.h"
#include "json/document.h"

namespace tapwise::cli {

struct CommandContext {
  std::string name;
  ParsedFlags flags;
  ApiClient api;
  bool json = false;    // --json: the API's answer as it came
  bool colour = false;  // colour for a terminal
};

// Writes to standard output in one piece.
void PrintOut(std::string_view text);
// "tapwise <command>: message" on standard error; returns the exit status given.
int Complain(const CommandContext& c, const std::string& message, int status);

// GETs the path and returns its 200 body; otherwise says why on standard error.
std::optional<std::string> Fetch(const CommandContext& c, const std::string& path_and_query);

// Members of the API's JSON, with "" or nullopt for missing ones and null.
std::string Text(json::Node object, std::string_view key);
std::optional<int64_t> Int(json::Node object, std::string_view key);
std::optional<double> Number(json::Node object, std::string_view key);
// An integer as text, "—" when missing.
std::string IntText(std::optional<int64_t> v);

// The problem with the flags the listings share (--limit, --page, --status, --since,
// --until, --before), or "" when they are usable.
std::string CheckListingFlags(const ParsedFlags& f);
// A time flag as the RFC 3339 time the API takes; "" when it is not given.
std::string TimeFlag(const ParsedFlags& f, const char* key);

// The query of the history filters (--session, --agent, --model, --status, -q, --user,
// --since, --until) after the leading pairs.
std::string FilterQuery(const ParsedFlags& f, QueryPairs leading);

// The id percent-encoded as one path segment.
std::string PathSegment(std::string_view id);

int RunRequests(CommandContext& c);
int RunSessions(CommandContext& c);
int RunStats(CommandContext& c);
int RunShow(CommandContext& c);
int RunExport(CommandContext& c);
int RunDiff(CommandContext& c);
int RunPrune(CommandContext& c);

}  // namespace tapwise::cli

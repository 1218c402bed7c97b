// GET /api/export: the filtered history as JSON lines or as a HAR 1.2 log, streamed.
#include <set>

#include "base/logger.h"
#include "base/time.h"
#include "handler/har_entry.h"
#include "handler/history_filter.h"
#include "handler/history_handlers.h"
#include "handler/pieced_output.h"
#include "handler/responses.h"
#include "json/writer.h"
#include "model/request_log.h"

namespace tapwise::handler {
namespace {

// Records read per query: memory holds one page of ids and one record at a time.
constexpr int64_t kExportPage = 1000;

enum class Format { kJSONLines, kHAR };

// Writes the answer as the records come: a HAR log, or one record per line.
class ExportStream {
 public:
  ExportStream(http::ResponseWriter& w, Format format)
      : format_(format),
        out_(w, Head(format), format == Format::kHAR ? std::string(HarLogStart()) : "") {}

  void Record(const model::RequestLog& record, std::string_view exact_body,
              const store::RequestFactsRow* facts) {
    json::Writer out;
    if (format_ == Format::kHAR) {
      WriteHarEntry(out, record, exact_body, facts);
    } else {
      model::Write(out, record);
    }
    if (!out.status()) {
      base::Logger::Standard().Log("❌ Error encoding an exported record: " +
                                   out.status().error().message());
      return;
    }
    if (format_ == Format::kHAR && !first_) out_.Append(",");
    first_ = false;
    out_.Append(out.str());
    if (format_ == Format::kJSONLines) out_.Append("\n");
  }

  void Finish() { out_.Finish(format_ == Format::kHAR ? kHarLogEnd : ""); }

  bool started() const { return out_.started(); }

 private:
  static std::function<void(http::Headers&)> Head(Format format) {
    const bool har = format == Format::kHAR;
    return [har](http::Headers& h) {
      h.Set("Content-Type", har ? "application/json" : "application/x-ndjson");
      h.Set("Content-Disposition", har ? "attachment; filename=\"tapwise.har\""
                                       : "attachment; filename=\"tapwise.jsonl\"");
    };
  }

  const Format format_;
  PiecedOutput out_;
  bool first_ = true;
};

// The end of the export: records that come in while it runs are left for the next one, so
// that the pages it reads one after another do not shift.
std::string ExportUntil(const std::string& until) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(base::Now().seconds + 1);
  const std::string now = base::FormatRFC3339(base::FromTimespec(ts));
  return until.empty() || now < until ? now : until;
}

}  // namespace

void HistoryHandlers::Export(http::ResponseWriter& w, http::Request& r) {
  const std::string format_name = r.Query("format");
  if (format_name != "jsonl" && format_name != "har") {
    WriteErrorResponse(w, "format must be jsonl or har", 400);
    return;
  }
  auto read = ReadRequestFilter(r);
  if (!read) {
    WriteErrorResponse(w, read.error().message(), 400);
    return;
  }
  // What was just recorded is exported too; a search also waits for the full-text index.
  const store::DerivedReads reads =
      r.Query("q").empty() ? store_.SettledSessions() : store_.SettledSearch();
  store::SessionQueries* queries = reads.queries;
  if (queries == nullptr) {
    WriteErrorResponse(w, "This history keeps no request facts to export by", 501);
    return;
  }
  store::RequestFilter filter = std::move(*read);
  filter.until = ExportUntil(filter.until);
  filter.limit = kExportPage;
  ExportStream out(w, format_name == "har" ? Format::kHAR : Format::kJSONLines);
  auto fail = [&](const base::Error& error) {
    base::Logger::Standard().Log("Error exporting requests: " + error.message());
    if (!out.started()) return WriteErrorResponse(w, "Failed to export requests", 500);
    w.Abandon();  // a cut export must not look whole
  };
  std::set<std::string> previous_page;
  // id= exports the one record, as the page offers it on a request.
  const std::string only = r.Query("id");
  for (filter.page = 1;; ++filter.page) {
    auto ids = only.empty()
                   ? queries->FindRequests(filter)
                   : base::Result<store::Page<std::string>>(store::Page<std::string>{{only}, 1});
    if (!ids) return fail(ids.error());
    auto facts = queries->FactsOf(ids->rows);
    if (!facts) return fail(facts.error());
    std::set<std::string> this_page;
    for (const std::string& id : ids->rows) {
      this_page.insert(id);
      // A record that came in meanwhile (in the export's last second) moves the rest down:
      // one already written comes again.
      if (previous_page.count(id)) continue;
      auto record = store_.GetRequestByID(id);
      if (!record) return fail(record.error());
      if (!*record) continue;
      std::optional<std::string> exact;
      if (format_name == "har") {
        auto body = store_.GetRequestBody(id);
        if (!body) return fail(body.error());
        if (*body) exact = std::move((*body)->bytes);
      }
      auto f = facts->find(id);
      out.Record(**record, exact ? *exact : std::string_view(),
                 f == facts->end() ? nullptr : &f->second);
    }
    if (static_cast<int64_t>(ids->rows.size()) < kExportPage) break;
    previous_page = std::move(this_page);
  }
  out.Finish();
}

}  // namespace tapwise::handler

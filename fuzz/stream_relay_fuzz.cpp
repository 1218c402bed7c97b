// The streaming relay as the proxy runs it: POST /v1/messages with "stream": true through
// the Handler, a provider whose answer body is the fuzz input (handed out in pieces), a
// store that keeps the record in memory. What reaches the client must be exactly the
// upstream's lines in order with their own line ends, cut at the first over-long line; the
// record must hold the data lines and a reassembled message that is valid JSON.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "config/config.h"
#include "conversations/conversation_service.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/piece_reader.h"
#include "handler/handler.h"
#include "json/parse.h"
#include "service/anthropic_service.h"
#include "service/model_router.h"
#include "tests/support/provider_testing.h"

using namespace tapwise;

namespace {

constexpr size_t kLineLimit = (size_t{64} << 20) + 2;

class BodyProvider : public provider::Provider {
 public:
  std::string body;
  std::string sizes;
  base::Result<provider::ProviderResponse> ForwardRequest(const http::ContextPtr&,
                                                          http::Request&) override {
    provider::ProviderResponse response;
    response.status = 200;
    response.headers.Add("Content-Type", "text/event-stream");
    response.body = std::make_unique<fuzz::PieceReader>(body, sizes);
    return response;
  }
  std::string Name() const override { return "anthropic"; }
};

class MemoryStore : public store::StorageService {
 public:
  std::optional<model::RequestLog> saved;
  std::optional<model::RequestLog> updated;

  base::Result<int64_t> ClearRequests() override { return 0; }
  base::Result<int64_t> DeleteRequests(const store::DeleteScope&) override { return 0; }
  base::Status EnsureDirectoryExists() override { return {}; }
  base::Result<std::vector<model::RequestLog>> GetAllRequests(const std::string&) override {
    return std::vector<model::RequestLog>{};
  }
  const config::StorageConfig& GetConfig() const override { return config_; }
  base::Result<std::pair<model::RequestLog, std::string>> GetRequestByShortID(
      const std::string&) override {
    return base::Fail("not kept");
  }
  base::Result<store::Page<model::RequestLog>> GetRequests(int64_t, int64_t) override {
    return store::Page<model::RequestLog>{};
  }
  base::Result<std::string> SaveRequest(const model::RequestLog& request) override {
    saved = request;
    return request.RequestID;
  }
  base::Status UpdateRequestWithGrading(const std::string&, const model::PromptGrade&) override {
    return {};
  }
  base::Status UpdateRequestWithResponse(const model::RequestLog& request) override {
    updated = request;
    return {};
  }
  base::Result<store::Page<model::RequestLog>> ListRequests(const store::HistoryFilter&, int64_t,
                                                            int64_t) override {
    return store::Page<model::RequestLog>{};
  }
  base::Result<store::Page<store::RequestSummary>> ListRequestSummaries(const store::HistoryFilter&,
                                                                        int64_t, int64_t) override {
    return store::Page<store::RequestSummary>{};
  }
  base::Result<std::optional<model::RequestLog>> GetRequestByID(const std::string&) override {
    return std::optional<model::RequestLog>{};
  }
  base::Result<std::optional<store::RawBody>> GetRequestBody(const std::string&) override {
    return std::optional<store::RawBody>{};
  }

 private:
  config::StorageConfig config_;
};

class CapturingWriter : public http::ResponseWriter {
 public:
  http::Headers headers;
  int status = 200;
  std::string body;
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  base::Result<size_t> Write(std::string_view data) override {
    body.append(data);
    return data.size();
  }
  void Flush() override {}
  void Abandon() override { abandoned = true; }
  bool abandoned = false;
};

// Everything built once: the handler and its collaborators.
struct Fixture {
  base::Logger quiet{base::Logger::Style::kStandard, -1};
  config::Config cfg;
  service::ProviderTable providers;
  BodyProvider* provider = nullptr;
  std::unique_ptr<service::ModelRouter> router;
  std::unique_ptr<service::AnthropicService> anthropic;
  std::unique_ptr<conversations::ConversationService> conversations;
  MemoryStore store;
  std::unique_ptr<handler::Handler> handler;

  Fixture() {
    quiet.SetSink([](std::string_view) {});
    base::Logger::Standard().SetSink([](std::string_view) {});
    auto owned = std::make_unique<BodyProvider>();
    provider = owned.get();
    providers["anthropic"] = std::move(owned);
    providers["openai"] = std::make_unique<BodyProvider>();
    router = service::NewModelRouter(cfg, providers, quiet);
    anthropic = service::NewAnthropicService(cfg.Anthropic, std::chrono::seconds(1));
    conversations = conversations::NewConversationServiceAt("/nonexistent-fuzz-root");
    handler = handler::New(*anthropic, store, *conversations, *router, quiet);
  }
};

// What the relay must write and record for the upstream body, by a plain reading of the
// line rules: lines end at "\n" (one "\r" before it belongs to the line end), each goes out
// as it came with its own line end (a last line without one gets "\n"), blank lines end
// events, and an event still open at the end is closed with a blank line. A line that with
// its line feed exceeds the limit closes the open event and ends the stream with an error
// event, unless the last event passed on was one (the return is then true). The chunks are
// the data lines.
bool Expected(std::string_view body, std::string* out, std::vector<std::string>* chunks) {
  size_t pos = 0;
  bool open = false, has_data = false;
  std::string name, last_event;
  auto end_event = [&] {
    if (has_data) last_event = name;
    name.clear();
    has_data = open = false;
  };
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    size_t raw = (nl == std::string_view::npos ? body.size() : nl) - pos;
    if (raw + 1 > kLineLimit) {
      if (open) out->append("\n");
      end_event();
      if (last_event != "error") {
        out->append(
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
            "\"message\":\"upstream stream line longer than 64 MiB\"}}\n\n");
      }
      return true;
    }
    std::string_view line = body.substr(pos, raw);
    std::string_view ending = "\n";
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      if (nl != std::string_view::npos) ending = "\r\n";
    }
    out->append(line).append(ending);
    if (line.empty()) {
      end_event();
    } else {
      open = true;
      std::string_view field = line.substr(0, line.find(':'));
      std::string_view value = field.size() < line.size() ? line.substr(field.size() + 1) : "";
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (field == "data") {
        chunks->emplace_back(line);
        has_data = true;
      } else if (field == "event") {
        name = std::string(value);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (open) out->append("\n");
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fx = new Fixture();
  std::string sizes, body;
  fuzz::SplitInput(fuzz::AsText(data, size), &sizes, &body);
  fx->provider->body = body;
  fx->provider->sizes = sizes;
  fx->store.saved.reset();
  fx->store.updated.reset();

  http::Request request = provider::testing::MakeRequest(
      R"({"model":"claude-sonnet-4","max_tokens":1,"stream":true,"messages":[]})");
  CapturingWriter writer;
  fx->handler->Messages(writer, request);

  std::string want;
  std::vector<std::string> chunks;
  bool cut = Expected(body, &want, &chunks);
  FUZZ_CHECK(writer.status == 200, "status");
  FUZZ_CHECK(writer.abandoned == cut, "a cut stream must end without its proper end");
  FUZZ_CHECK(writer.body == want, "the client did not get exactly the upstream's lines");
  FUZZ_CHECK(fx->store.updated.has_value(), "no response recorded");
  const auto& response = fx->store.updated->Response;
  FUZZ_CHECK(response.has_value(), "record without response");
  FUZZ_CHECK(response->StreamingChunks == chunks, "recorded chunks differ from the relayed");
  FUZZ_CHECK(json::Parse(response->Body).has_value(), "reassembled message is not JSON");
  return 0;
}

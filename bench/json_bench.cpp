// Decoding and re-encoding of a realistic Messages request body (about 100 KB): system
// blocks with cache markers, tools with JSON schemas, a long conversation of text, tool use
// and tool result blocks, and one base64 image.
#include <benchmark/benchmark.h>

#include <string>

#include "json/document.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/anthropic.h"

namespace {

using tapwise::json::Quote;

// Walks the 18-word table in steps of 7, starting at `seed`. As 7 and 18 share no factor, a run of
// 18 words uses each entry once. Words(3, 0) reads entries 0, 7 and 14, giving the, its and
// "quoted".
std::string Words(int n, int seed) {
  // The entries with quote marks and a line break must be escaped in JSON, and two others are not
  // ASCII, so decoding and encoding have more to do than copy plain text.
  static const char* kWords[] = {"the",    "proxy", "records",    "every",  "request", "and",
                                 "relays", "its",   "answer",     "while",  "<code>",  "tests",
                                 "run",    "fast",  "\"quoted\"", "line\n", "über",    "naïve"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[(i * 7 + seed) % (sizeof kWords / sizeof *kWords)];
  }
  return s;
}

// Returns n characters, not the encoding of n bytes, and adds no padding, so n should be a
// multiple of 4; the 12000 used below stand for 9000 bytes. The step 37 is odd and so visits all
// 64 characters before repeating.
std::string Base64(size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlphabet[(i * 37 + 11) % 64];
  return s;
}

// Quote adds the surrounding quote marks itself, which is why the literals next to it have none.
std::string Tool(int i) {
  return R"({"name":"tool_)" + std::to_string(i) + R"(","description":)" + Quote(Words(40, i)) +
         R"(,"input_schema":{"type":"object","$schema":"http://json-schema.org/draft-07/schema#",)"
         R"("additionalProperties":false,"properties":{)"
         R"("path":{"type":"string","description":"Absolute path of the file"},)"
         R"("limit":{"type":"integer","minimum":1,"maximum":2000},)"
         R"("mode":{"type":"string","enum":["read","write","append"]},)"
         R"("options":{"type":"object","properties":{"recursive":{"type":"boolean"},)"
         R"("depth":{"type":"number","default":2.5}}},)"
         R"("items":{"type":"array","items":{"type":"string"}}},"required":["path","mode"]}})";
}

// Yields three messages joined by commas, with none before or after, so the caller sets the
// separators. The tool name wraps at 12 to stay among the tools RequestBody declares: turn 13
// calls tool_1 under the id toolu_100013, and its result names the same id.
std::string Turn(int i) {
  const std::string id = "toolu_" + std::to_string(100000 + i);
  std::string s =
      R"({"role":"user","content":[{"type":"text","text":)" + Quote(Words(60, i)) + R"(}]},)";
  s += R"({"role":"assistant","content":[{"type":"text","text":)" + Quote(Words(45, i + 1)) +
       R"(},{"type":"tool_use","id":")" + id + R"(","name":"tool_)" + std::to_string(i % 12) +
       R"(","input":{"path":"/home/user/project/src/file_)" + std::to_string(i) +
       R"(.cpp","mode":"read","limit":)" + std::to_string(100 + i) +
       R"(,"options":{"recursive":true,"depth":1.5}}}]},)";
  s += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
       R"(","content":)" + Quote(Words(120, i + 2)) + R"(,"cache_control":{"type":"ephemeral"}}]})";
  return s;
}

std::string RequestBody() {
  std::string s = R"({"model":"claude-sonnet-4-20250514","max_tokens":32000,"temperature":1,)"
                  R"("stream":true,"metadata":{"user_id":"user_abc"},"system":[)";
  s += R"({"type":"text","text":)" + Quote(Words(150, 3)) +
       R"(,"cache_control":{"type":"ephemeral"}},)";
  s += R"({"type":"text","text":)" + Quote(Words(300, 5)) + "}],";
  s += R"("tools":[)";
  for (int i = 0; i < 12; ++i) s += (i ? "," : "") + Tool(i);
  s += R"(],"tool_choice":{"type":"auto"},"messages":[)";
  s += R"({"role":"user","content":[{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/png","data":")" +
       Base64(12000) + R"("}},{"type":"text","text":"What is in this picture?"}]},)";
  // The content is a bare string here, unlike the block arrays of the other messages, so both
  // forms get decoded.
  s += R"({"role":"assistant","content":"A diagram of the proxy."})";
  for (int i = 0; i < 40; ++i) s += "," + Turn(i);
  s += "]}";
  return s;
}

// Built on the first call and kept from then on, so the benchmarks work on identical input.
const std::string& Body() {
  static const std::string body = RequestBody();
  return body;
}

void BM_DecodeRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto req = tapwise::model::DecodeAnthropicRequest(Body());
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() * Body().size());
}
BENCHMARK(BM_DecodeRequest);

void BM_EncodeRequest(benchmark::State& state) {
  // Decoded once before the loop, so the timing covers encoding alone.
  const auto req = *tapwise::model::DecodeAnthropicRequest(Body());
  for (auto _ : state) {
    auto out = tapwise::model::EncodeAnthropicRequest(req);
    benchmark::DoNotOptimize(out);
  }
  // The rate counts bytes of the request body, not of the output, so it can be set beside the
  // decoding rate.
  state.SetBytesProcessed(state.iterations() * Body().size());
}
BENCHMARK(BM_EncodeRequest);

void BM_DecodeAndReencodeRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto req = tapwise::model::DecodeAnthropicRequest(Body());
    // Changing the model between the two steps makes the output differ from the body that came in.
    req->Model = "gpt-4o";
    auto out = tapwise::model::EncodeAnthropicRequest(*req);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * Body().size());
  state.counters["body_bytes"] = static_cast<double>(Body().size());
}
BENCHMARK(BM_DecodeAndReencodeRequest);

void BM_DocumentParse(benchmark::State& state) {
  for (auto _ : state) {
    // The document is destroyed at the end of each pass, so freeing it counts in the time too.
    auto doc = tapwise::json::Document::Parse(Body());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * Body().size());
}
BENCHMARK(BM_DocumentParse);

void BM_ParseGenericValue(benchmark::State& state) {
  for (auto _ : state) {
    auto v = tapwise::json::Parse(Body());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * Body().size());
}
BENCHMARK(BM_ParseGenericValue);

void BM_EncodeGenericValue(benchmark::State& state) {
  const auto v = *tapwise::json::Parse(Body());
  for (auto _ : state) {
    auto out = tapwise::json::Encode(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * Body().size());
}
BENCHMARK(BM_EncodeGenericValue);

}  // namespace

BENCHMARK_MAIN();

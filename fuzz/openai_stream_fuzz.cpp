// The OpenAI stream translation: whatever the upstream sends, every event that comes out is
// "event: <type>" and "data: <JSON object of that type>", the pull stream the relay reads
// yields exactly what feeding the lines one by one yields, and it fails exactly when the
// translation could not finish the stream.
#include <cstdint>
#include <string>

#include "base/reader.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/piece_reader.h"
#include "json/parse.h"
#include "provider/openai_stream.h"

using namespace tapwise;

namespace {

// Checks that `out` is a sequence of well-formed Anthropic events.
void CheckEvents(std::string_view out) {
  while (!out.empty()) {
    FUZZ_CHECK(out.starts_with("event: "), "event line expected");
    size_t nl = out.find('\n');
    FUZZ_CHECK(nl != std::string_view::npos, "unterminated event line");
    std::string_view type = out.substr(7, nl - 7);
    out.remove_prefix(nl + 1);
    FUZZ_CHECK(out.starts_with("data: "), "data line expected");
    size_t end = out.find("\n\n");
    FUZZ_CHECK(end != std::string_view::npos, "unterminated data line");
    std::string_view payload = out.substr(6, end - 6);
    FUZZ_CHECK(payload.find('\n') == std::string_view::npos, "line feed inside data");
    auto event = json::Parse(payload);
    FUZZ_CHECK(event.has_value() && event->is_object(), "event data is not a JSON object");
    const std::string* t = event->FindString("type");
    FUZZ_CHECK(t && *t == type, "event name and type differ");
    out.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string sizes, body;
  fuzz::SplitInput(fuzz::AsText(data, size), &sizes, &body);

  // Line by line, ending as the pull stream ends: at "[DONE]", an error, an over-long line
  // or the end of the input.
  using State = provider::OpenAIStreamTranslation::State;
  provider::OpenAIStreamTranslation translation;
  std::string fed;
  State state = State::kRunning;
  std::string_view rest = body;
  while (state == State::kRunning) {
    if (rest.empty()) {
      state = translation.End(fed);
      break;
    }
    size_t nl = rest.find('\n');
    size_t raw = nl == std::string_view::npos ? rest.size() : nl;
    if (raw + 1 > provider::kStreamLineLimit) {
      state = translation.Fail("bufio.Scanner: token too long", fed);
      break;
    }
    std::string_view line = rest.substr(0, raw);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    state = translation.Feed(line, fed);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  CheckEvents(fed);

  // As the pull stream over the same bytes, arriving in pieces.
  auto stream =
      provider::transformOpenAIStreamToAnthropic(std::make_unique<fuzz::PieceReader>(body, sizes));
  std::string pulled;
  auto all = base::ReadAll(*stream, &pulled);
  (void)stream->Close();
  if (all) pulled = std::move(*all);
  FUZZ_CHECK(pulled == fed, "pull stream and line feeding differ");
  FUZZ_CHECK(all.has_value() == (state == State::kDone), "a failed stream read as complete");
  return 0;
}

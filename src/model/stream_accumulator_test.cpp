/*
 * Feeds StreamAccumulator hand-written events and checks the message, the failure and the kept
 * lines that come out. Small helpers build the events as JSON text, and shared opening lines add
 * up to one text block, "Hello". A test passes events in stream order, then reads the result
 * through ReassembledMessage or lets FillRecord write it into a ResponseLog. The table tests give
 * each row an accumulator of its own, so no state passes between rows, and they compare parsed
 * JSON rather than its spelling.
 */
#include "model/stream_accumulator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"

namespace tapwise::model {
namespace {

// The prefix is six bytes long, which is what substr(6) takes off again where a case needs the
// bare event.
std::string Data(const std::string& json) { return "data: " + json; }

// The block starts with an empty text and gets "Hel" and "lo", so "Hello" shows that both deltas
// were applied, in order. Counters 9 and 1 are the base that later usage updates change. Several
// tests use element 0 alone to open a message without blocks, so message_start has to stay first.
const std::vector<std::string> kStartAndText = {
    Data(R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant",)"
         R"("model":"c","content":[],"stop_reason":null,"stop_sequence":null,)"
         R"("usage":{"input_tokens":9,"output_tokens":1}}})"),
    Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
    Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
    Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so fit only void functions.
// Text that does not parse fails the test, prints itself and yields a default Value.
json::Value Parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// No content_block_stop or message_stop comes before the cut, so this also shows that a block
// still open is written with the text it has so far.
TEST(StreamAccumulatorTest, ACutStreamKeepsWhatCameAndSaysWhy) {
  StreamAccumulator state;
  for (const auto& line : kStartAndText) state.Observe(line);
  // The kind is left at its default, which the record shows as "cut"; the reason becomes the
  // message of an api_error object.
  state.MarkCut("upstream connection reset");
  EXPECT_TRUE(state.failed());
  EXPECT_EQ(state.failure_message(), "upstream connection reset");
  ResponseLog log;
  state.FillRecord(log);
  // Read from the log and not from state.chunks(), because FillRecord moves the lines into the
  // record. They still carry their "data: " prefix.
  EXPECT_EQ(log.StreamingChunks, kStartAndText);
  EXPECT_FALSE(log.Truncated);
  EXPECT_EQ(
      log.Failure,
      R"({"reason":"cut","error":{"type":"api_error","message":"upstream connection reset"}})");
  json::Value body = Parsed(log.Body);
  EXPECT_EQ(body.Find("content")->as_array()[0].Find("text")->as_string(), "Hello");
  EXPECT_EQ(body.Find("usage")->Find("input_tokens")->as_number(), 9);
}

TEST(StreamAccumulatorTest, PastItsBoundAStreamKeepsItsBeginningAndTheLaterEventsSay) {
  // 2 KiB: 1 KiB for the lines, 1 KiB for the texts.
  StreamAccumulator state(2048);
  std::vector<std::string> lines = kStartAndText;
  // Such a line is 86 bytes plus its text, so 116 bytes with 30 letters.
  auto delta = [](const std::string& text) {
    return Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                text + "\"}}");
  };
  // With "Hello" the pieces make 5 + 40 * 30 = 1205 bytes of text, more than the 1024 allowed. The
  // letter changes from one piece to the next, so a lost or swapped piece would show in the
  // comparisons below.
  for (int i = 0; i < 40; ++i)
    lines.push_back(delta(std::string(30, static_cast<char>('a' + i % 26))));
  // Comes when the budget for lines is already spent: its own line is not kept, yet its
  // stop_reason and token count must reach the message.
  lines.push_back(Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                       R"("usage":{"output_tokens":41}})"));
  lines.push_back(Data(R"({"type":"message_stop"})"));
  for (const auto& line : lines) state.Observe(line);
  ResponseLog log;
  state.FillRecord(log);

  EXPECT_TRUE(log.Truncated);
  EXPECT_FALSE(state.failed());
  // The lines kept are the first ones, with no later (smaller) line after a gap.
  size_t kept = 0;
  // The four opening lines take 463 bytes, which leaves 561 of the 1024: room for four more lines
  // of 116 bytes out of the 46 sent. Both checks are ASSERTs because the loop below indexes lines
  // by the number kept.
  ASSERT_GT(log.StreamingChunks.size(), kStartAndText.size());
  ASSERT_LT(log.StreamingChunks.size(), lines.size());
  for (size_t i = 0; i < log.StreamingChunks.size(); ++i) {
    // Eight lines fill 927 bytes. The message_delta line, 94 bytes long, would fit into the 97
    // left, but it comes after lines that were dropped, so comparing index by index must not find
    // it.
    EXPECT_EQ(log.StreamingChunks[i], lines[i]) << "line " << i;
    kept += log.StreamingChunks[i].size();
  }
  EXPECT_LE(kept, 1024u);
  // The text is the beginning of what came; the closing events still count.
  json::Value body = Parsed(log.Body);
  std::string text = body.Find("content")->as_array()[0].Find("text")->as_string();
  EXPECT_TRUE(text.starts_with("Hello" + std::string(30, 'a') + std::string(30, 'b'))) << text;
  EXPECT_LE(text.size(), 1024u);
  // 1205 is the size of the whole text, so a strictly smaller one proves that some of it was left
  // out.
  EXPECT_LT(text.size(), 5u + 40 * 30);
  EXPECT_EQ(body.Find("stop_reason")->as_string(), "end_turn");
  EXPECT_EQ(body.Find("usage")->Find("output_tokens")->as_number(), 41);
}

TEST(StreamAccumulatorTest, AnErrorEventIsTheFailureEvenWhenTheCutFollows) {
  StreamAccumulator state;
  for (const auto& line : kStartAndText) state.Observe(line);
  state.Observe(Data(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"));
  // The cut comes second and must not replace the error already kept: the reason stays
  // "error_event" and the record holds the event's own error object.
  state.MarkCut("stream ended after an error");
  // The message for the log joins the error's type and its text with a colon.
  EXPECT_EQ(state.failure_message(), "overloaded_error: busy");
  ResponseLog log;
  state.FillRecord(log);
  EXPECT_EQ(log.Failure,
            R"({"reason":"error_event","error":{"type":"overloaded_error","message":"busy"}})");
}

TEST(StreamAccumulatorTest, UnknownDeltasAndBlocksAreKeptAsTheyCame) {
  StreamAccumulator state;
  state.Observe(kStartAndText[0]);
  state.Observe(Data(R"({"type":"content_block_start","index":0,)"
                     R"("content_block":{"type":"future_block","payload":{"k":[1,2]}}})"));
  state.Observe(Data(R"({"type":"content_block_delta","index":0,)"
                     R"("delta":{"type":"future_delta","bits":"ab"}})"));
  // No block was started at index 7. The delta has to vanish without creating a block or landing
  // on block 0, which the size check on the content confirms.
  state.Observe(Data(R"({"type":"content_block_delta","index":7,)"
                     R"("delta":{"type":"text_delta","text":"nowhere"}})"));
  // A line that is not JSON neither marks the stream as failed nor disturbs the block built before
  // it.
  state.Observe("data: not json");
  json::Value body = Parsed(state.ReassembledMessage());
  // Refers into body, so body has to live as long as content is used.
  const auto& content = body.Find("content")->as_array();
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].Find("type")->as_string(), "future_block");
  EXPECT_EQ(content[0].Find("payload")->Find("k")->as_array().size(), 2u);
  // The delta is kept whole, as an element of a list on its block, so members of an unknown type
  // such as "bits" can still be read from the record.
  const json::Value* deltas = content[0].Find("unknown_deltas");
  ASSERT_TRUE(deltas && deltas->is_array());
  ASSERT_EQ(deltas->as_array().size(), 1u);
  EXPECT_EQ(deltas->as_array()[0].Find("bits")->as_string(), "ab");
  EXPECT_FALSE(state.failed());
}

TEST(StreamAccumulatorTest, ToolInputCutShortKeepsItsPieces) {
  StreamAccumulator state;
  state.Observe(kStartAndText[0]);
  state.Observe(Data(R"({"type":"content_block_start","index":0,"content_block":)"
                     R"({"type":"tool_use","id":"t","name":"f","input":{}}})"));
  // Once unescaped, the piece is {"path": "/a and ends inside a string, so it is no whole JSON
  // text.
  state.Observe(Data(R"({"type":"content_block_delta","index":0,)"
                     R"("delta":{"type":"input_json_delta","partial_json":"{\"path\": \"/a"}})"));
  json::Value block = Parsed(state.ReassembledMessage()).Find("content")->as_array()[0];
  // Asks only for an object: a completed beginning of the input and the empty object Write falls
  // back to would both pass. The exact pieces are checked through partial_json.
  EXPECT_TRUE(block.Find("input")->is_object());
  EXPECT_EQ(block.Find("partial_json")->as_string(), "{\"path\": \"/a");
}

TEST(StreamAccumulatorTest, BeyondItsBoundItKeepsTheBeginningAndSaysSo) {
  // Each half is 2048 bytes. The texts sent add up to 5 + 200 * 100 = 20005 bytes and a delta line
  // takes 186, so both halves run out long before the last event.
  StreamAccumulator state(4096);
  for (const auto& line : kStartAndText) state.Observe(line);
  const std::string piece(100, 'x');
  for (int i = 0; i < 200; ++i) {
    state.Observe(Data(R"({"type":"content_block_delta","index":0,)"
                       R"("delta":{"type":"text_delta","text":")" +
                       piece + "\"}}"));
  }
  ResponseLog log;
  state.FillRecord(log);
  EXPECT_TRUE(log.Truncated);
  size_t chunk_bytes = 0;
  for (const auto& c : log.StreamingChunks) chunk_bytes += c.size();
  EXPECT_LE(chunk_bytes, 2048u);
  EXPECT_EQ(log.StreamingChunks.front(), kStartAndText.front());
  // The parsed value is a temporary that lives until the end of this statement, so the text is
  // copied into a string of its own; a reference or view into it would dangle on the next line.
  std::string text = Parsed(log.Body).Find("content")->as_array()[0].Find("text")->as_string();
  EXPECT_TRUE(text.starts_with("Hello" + piece));
  EXPECT_LE(text.size(), 2048u);
}

}  // namespace
}  // namespace tapwise::model

namespace tapwise::model {
namespace {

// message_delta's usage counters replace the message's whatever their names, and its other
// top-level members go onto the message.
TEST(StreamAccumulatorTest, MessageDeltaMembersAndCountersOfAnyName) {
  StreamAccumulator state;
  for (const auto& line : kStartAndText) state.Observe(line);
  // Against the opening usage, input_tokens goes from 9 to 12 and output_tokens from 1 to 7. The
  // fallback_credit counter is an object and is stored whole. The null cache_read_input_tokens
  // must not even create its key, so looking it up gives nullptr and not a null value.
  state.Observe(
      Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
           R"("context_management":{"applied_edits":[{"type":"clear_tool_uses","cleared":2}]},)"
           R"("usage":{"output_tokens":7,"input_tokens":12,"fallback_credit":{"tokens":3},)"
           R"("cache_read_input_tokens":null}})"));
  ResponseLog log;
  state.FillRecord(log);
  json::Value body = Parsed(log.Body);
  EXPECT_EQ(*body.FindString("stop_reason"), "end_turn");
  // context_management stands beside "delta" in the event, not inside it, and arrives on the
  // message unchanged.
  EXPECT_EQ(Parsed(R"({"applied_edits":[{"type":"clear_tool_uses","cleared":2}]})"),
            *body.Find("context_management"));
  const json::Value* usage = body.Find("usage");
  EXPECT_EQ(usage->Find("output_tokens")->as_number(), 7);
  EXPECT_EQ(usage->Find("input_tokens")->as_number(), 12);
  EXPECT_EQ(usage->Find("fallback_credit")->Find("tokens")->as_number(), 3);
  EXPECT_EQ(usage->Find("cache_read_input_tokens"), nullptr) << "a null counter changes nothing";
}

}  // namespace
}  // namespace tapwise::model

namespace tapwise::model {
namespace {

// Events after a message_start (model "c", no content) and the members of the message they
// add up to, as the official library's beta stream reader assembles them.
struct AssemblyCase {
  const char* name;
  // Bare JSON without the "data: " prefix; the test adds it and sends the message_start itself.
  std::vector<std::string> events;
  const char* model;
  std::string content;                            // JSON text
  // An absent list and an empty one are different results: "[]" says that the member is there with
  // nothing in it.
  std::optional<std::string> incomplete_content;  // JSON text; nullopt: the message has none
};

// The block is spliced in as it stands, without escaping, so it must be a whole JSON object. Delta
// below treats its argument the same way.
std::string Start(const std::string& block, int index = 0) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + block + "}";
}
std::string Delta(const std::string& delta, int index = 0) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" +
         delta + "}";
}
// A normal stop leaves the "incomplete" key out altogether instead of sending it as false.
std::string Stop(int index, bool incomplete) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) +
         (incomplete ? R"(,"incomplete":true})" : "}");
}

const std::string kFallback = R"({"type":"fallback","from":{"model":"c"},"to":{"model":"d"},)"
                              R"("trigger":{"type":"refusal","category":null}})";
const std::string kToolUse = R"({"type":"tool_use","id":"t1","name":"f","input":{}})";
// Unescaped, this reads {"a": [1, and breaks off inside an array, which makes it useful for calls
// that are cut short.
const std::string kPieces = R"({"type":"input_json_delta","partial_json":"{\"a\": [1, "})";

// Some rows are built from the strings above while static objects are initialized, which within
// one source file happens in the order of definition; the table has to stay below them. In the
// last row the tool call closed as incomplete leaves index 0 free, the fallback block takes it and
// switches the model to "d", and the list of incomplete blocks stays on the message as an empty
// one.
const AssemblyCase kAssemblyCases[] = {
    {"a fallback block names the model that follows",
     {Start(R"({"type":"text","text":"x"})"), Stop(0, false), Start(kFallback, 1)},
     "d",
     R"([{"type":"text","text":"x"},)" + kFallback + "]",
     std::nullopt},
    {"a fallback block without its target keeps the model",
     {Start(R"({"type":"fallback","from":{"model":"c"}})")},
     "c",
     R"([{"type":"fallback","from":{"model":"c"}}])",
     std::nullopt},
    {"a compaction delta replaces the content and the encrypted content",
     {Start(R"({"type":"compaction","content":null,"encrypted_content":null})"),
      Delta(R"({"type":"compaction_delta","content":"sum","encrypted_content":"e1"})")},
     "c",
     R"([{"type":"compaction","content":"sum","encrypted_content":"e1"}])",
     std::nullopt},
    {"a failed compaction without the encrypted content keeps the block's",
     {Start(R"({"type":"compaction","content":"old","encrypted_content":"e0"})"),
      Delta(R"({"type":"compaction_delta","content":null})")},
     "c",
     R"([{"type":"compaction","content":null,"encrypted_content":"e0"}])",
     std::nullopt},
    {"a compaction delta on a text block changes nothing",
     {Start(R"({"type":"text","text":"x"})"),
      Delta(R"({"type":"compaction_delta","content":"sum"})")},
     "c",
     R"([{"type":"text","text":"x"}])",
     std::nullopt},
    {"an mcp tool call's input is built from its pieces",
     {Start(R"({"type":"mcp_tool_use","id":"m1","name":"q","server_name":"s","input":{}})"),
      Delta(R"({"type":"input_json_delta","partial_json":"{\"k\": 2}"})")},
     "c",
     R"([{"type":"mcp_tool_use","id":"m1","name":"q","server_name":"s","input":{"k":2}}])",
     std::nullopt},
    {"an incomplete text is set aside, citations null",
     {Start(R"({"type":"text","text":"a"})"), Stop(0, false),
      Start(R"({"type":"text","text":"","citations":[]})", 1),
      Delta(R"({"type":"text_delta","text":"b"})", 1), Stop(1, true)},
     "c",
     R"([{"type":"text","text":"a"}])",
     R"([{"type":"incomplete_text","text":"b","citations":null}])"},
    {"an incomplete text keeps its citations",
     {Start(R"({"type":"text","text":""})"),
      Delta(R"({"type":"citations_delta","citation":{"cited_text":"q"}})"), Stop(0, true)},
     "c",
     "[]",
     R"([{"type":"incomplete_text","text":"","citations":[{"cited_text":"q"}]}])"},
    {"an incomplete thinking block loses its signature",
     {Start(R"({"type":"thinking","thinking":"","signature":""})"),
      Delta(R"({"type":"thinking_delta","thinking":"hm"})"),
      Delta(R"({"type":"signature_delta","signature":"sig"})"), Stop(0, true)},
     "c",
     "[]",
     R"([{"type":"incomplete_thinking","thinking":"hm"}])"},
    {"an incomplete tool call keeps its pieces as they came",
     {Start(kToolUse), Delta(kPieces), Stop(0, true)},
     "c",
     "[]",
     R"([{"type":"incomplete_tool_use","name":"f","tool_use_id":"t1",)"
     R"("partial_json":"{\"a\": [1, ","toolset_name":null}])"},
    {"an incomplete server tool call without pieces",
     {Start(R"({"type":"server_tool_use","id":"s1","name":"web_search","input":{}})"),
      Stop(0, true)},
     "c",
     "[]",
     R"([{"type":"incomplete_server_tool_use","name":"web_search","tool_use_id":"s1",)"
     R"("partial_json":""}])"},
    {"an incomplete block of another kind leaves no trace",
     {Start(R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[]})"), Stop(0, true)},
     "c",
     "[]",
     "[]"},
    {"the next block empties the list and takes the freed index",
     {Start(kToolUse), Delta(kPieces), Stop(0, true), Start(kFallback, 0),
      Start(R"({"type":"text","text":""})", 1), Delta(R"({"type":"text_delta","text":"z"})", 1)},
     "d",
     "[" + kFallback + R"(,{"type":"text","text":"z"}])",
     "[]"},
};

// Content and incomplete_content are compared as whole values, so a stray member on a block, such
// as a signature left behind, fails its row.
TEST(StreamAccumulatorTest, AssemblesBlocksAsTheLibraryDoes) {
  for (const AssemblyCase& c : kAssemblyCases) {
    SCOPED_TRACE(c.name);
    StreamAccumulator state;
    // Sends only the message_start, so that the content begins empty and the model is "c" until a
    // block changes it.
    state.Observe(kStartAndText[0]);
    for (const std::string& event : c.events) state.Observe(Data(event));
    json::Value body = Parsed(state.ReassembledMessage());
    EXPECT_EQ(*body.FindString("model"), c.model);
    EXPECT_EQ(*body.Find("content"), Parsed(c.content));
    const json::Value* set_aside = body.Find("incomplete_content");
    if (c.incomplete_content) {
      // Fatal, because the next line dereferences the pointer; it also ends the loop, so later
      // rows do not run after this failure.
      ASSERT_NE(set_aside, nullptr);
      EXPECT_EQ(*set_aside, Parsed(*c.incomplete_content));
    } else {
      EXPECT_EQ(set_aside, nullptr);
    }
  }
}

}  // namespace
}  // namespace tapwise::model

namespace tapwise::model {
namespace {

// The message is the one the first message_start begins, as the libraries read the events.
TEST(StreamAccumulatorTest, TheMessageIsTheOneTheFirstMessageStartBegins) {
  // Differs from the first message in id, model and input tokens, so whatever leaked from it would
  // show in the comparison.
  const std::string start_m2 =
      R"({"type":"message_start","message":{"id":"m2","type":"message","role":"assistant",)"
      R"("model":"c2","content":[],"usage":{"input_tokens":5,"output_tokens":1}}})";
  const std::string text = R"({"type":"text","text":""})";
  const std::string x = R"({"type":"text_delta","text":"x"})";
  const std::string y = R"({"type":"text_delta","text":"y"})";
  // Sets values the first message does not have, max_tokens and 9 output tokens. In the first two
  // rows it falls outside the message, so they expect a null stop_reason and an output count of 1.
  const std::string end = R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},)"
                          R"("usage":{"output_tokens":9}})";
  const std::string m1 = R"("id":"m1","type":"message","role":"assistant","model":"c",)";
  // In the last row there is no message_start to take members from: the expected message has only
  // type, role and content, with no usage or model.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string message;
  } cases[] = {
      {"events before message_start are no part of it",
       {Start(R"({"type":"text","text":"early"})"), Delta(y), end, kStartAndText[0].substr(6),
        Start(text), Delta(x)},
       "{" + m1 +
           R"("content":[{"type":"text","text":"x"}],"stop_reason":null,"stop_sequence":null,)"
           R"("usage":{"input_tokens":9,"output_tokens":1}})"},
      {"a second message_start ends the message",
       {kStartAndText[0].substr(6), Start(text), Delta(x), start_m2, Start(text), Delta(y), end},
       "{" + m1 +
           R"("content":[{"type":"text","text":"x"}],"stop_reason":null,"stop_sequence":null,)"
           R"("usage":{"input_tokens":9,"output_tokens":1}})"},
      {"without message_start the blocks are still kept",
       {Start(text), Delta(x)},
       R"({"type":"message","role":"assistant","content":[{"type":"text","text":"x"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamAccumulator state;
    // Data puts the prefix on every event, which is why the rows strip it from the shared opening
    // line first.
    for (const std::string& event : c.events) state.Observe(Data(event));
    EXPECT_EQ(Parsed(state.ReassembledMessage()), Parsed(c.message));
    EXPECT_FALSE(state.failed());
  }
}

// An event named error is the stream's failure whatever its data, as the libraries raise it.
TEST(StreamAccumulatorTest, AnEventNamedErrorFailsTheStreamWhateverItsData) {
  // The first row's data has no "type", so the event's name alone marks it as an error. The second
  // is not JSON and the third is JSON but no object; for both, the raw text becomes the message of
  // an api_error. The third keeps its own quotes, which therefore appear escaped in the failure.
  struct Case {
    const char* data;
    const char* message;
    const char* failure;
  } cases[] = {
      {R"({"error":{"type":"overloaded_error","message":"busy"}})", "overloaded_error: busy",
       R"({"reason":"error_event","error":{"type":"overloaded_error","message":"busy"}})"},
      {"upstream gave up", "upstream gave up",
       R"({"reason":"error_event","error":{"type":"api_error","message":"upstream gave up"}})"},
      {R"("quoted")", R"("quoted")",
       R"({"reason":"error_event","error":{"type":"api_error","message":"\"quoted\""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    StreamAccumulator state;
    for (const auto& line : kStartAndText) state.Observe(line);
    // Calls ObserveEvent because the event name can be given only there; the data goes in without
    // a prefix.
    state.ObserveEvent(c.data, "error");
    EXPECT_TRUE(state.failed());
    EXPECT_EQ(state.failure_message(), c.message);
    ResponseLog log;
    state.FillRecord(log);
    EXPECT_EQ(Parsed(log.Failure), Parsed(c.failure));
    // The failure does not cost what came before it: the block still holds its full text.
    EXPECT_EQ(Parsed(log.Body).Find("content")->as_array()[0],
              Parsed(R"({"type":"text","text":"Hello"})"));
  }
  // Under another name, data that is no error event changes nothing.
  StreamAccumulator state;
  // Same data as the first row above, so the event name makes the whole difference.
  state.ObserveEvent(R"({"error":{"type":"overloaded_error","message":"busy"}})", "ping");
  EXPECT_FALSE(state.failed());
}

}  // namespace
}  // namespace tapwise::model

// Gathers what a relayed event stream carries, to record it: the data lines as they came and
// the message they add up to, built as the official client libraries build it from the same
// events (message_start, content blocks with their deltas, message_delta):
//
//   - every content block in order, as content_block_start gave it, with its deltas applied
//     (StreamBlock): text and citations on text blocks, input_json_delta pieces parsed as the
//     input of tool_use, server_tool_use and mcp_tool_use blocks (pieces that are no whole
//     JSON text parsed as far as they go, CompletePartialJSON, and kept beside as
//     "partial_json"), thinking and signature on thinking blocks, and on compaction blocks
//     the compaction_delta's content (null too: a failed compaction) and its
//     encrypted_content when it has one, both replacing the block's;
//   - a delta of a type the libraries do not know is kept on its block, in "unknown_deltas";
//   - a block that content_block_stop closes as incomplete leaves the content; it alone,
//     in its incomplete form (StreamBlock::MakeIncomplete), is the message's
//     incomplete_content until the next content_block_start empties that list;
//   - after a content_block_start of a fallback block, the message's model is the model the
//     block hands over to ("to"."model"), as the answer of the model that served it names it;
//   - stop_reason, stop_sequence and stop_details from message_delta, its other top-level
//     members (context_management, ...) onto the message, and usage from message_start
//     updated by message_delta (output tokens always, every other counter, whatever its
//     name, when present and not null).
//
// Events before message_start are no part of the message (the libraries ignore them), unless
// none comes; a second message_start ends it, as the libraries refuse one: later events
// change it no more. An `error` event (by its type, or by its `event:` name as the
// libraries read it, whatever its data), or the relay's MarkCut, marks the stream as failed
// and keeps the error.
//
// What is kept is bounded by max_bytes: half for the data lines (the first ones, up to the
// first that does not fit), half for the texts of the blocks; beyond, the rest is left out,
// while every line is still parsed, and the record is marked truncated.
//
// Each line is parsed once. Not thread-safe: one per stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/request_log.h"
#include "model/stream_block.h"

namespace tapwise::json {
class Node;
}  // namespace tapwise::json

namespace tapwise::model {

class StreamAccumulator {
 public:
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  explicit StreamAccumulator(size_t max_bytes = kDefaultMaxBytes);

  // One relayed `data:` line (with or without its "data: " prefix) that is a whole event:
  // RecordLine and ObserveEvent at once.
  void Observe(std::string_view line);
  // Keeps one relayed `data:` line, as it came, among the record's chunks.
  void RecordLine(std::string_view line);
  // Reads one event's data: the values of its `data:` lines joined by line feeds; `name` is
  // its `event:` field.
  void ObserveEvent(std::string_view data, std::string_view name = {});
  // The relay could not finish the stream; `reason` says why, and `kind` is the failure's
  // reason in the record (kFailureCut or kFailureClientGone). A stream cut after the
  // shutdown deadline is marked as cut by the shutdown. Returns what to tell the client and the
  // log: the reason, said to be a shutdown's cut where it is one. After an error event the record
  // keeps that event as its failure, and the text names it too.
  std::string MarkCut(std::string_view reason, std::string_view kind = kFailureCut);

  // True after an error event or MarkCut.
  bool failed() const { return !failure_reason_.empty(); }
  // What went wrong, for the log: the error event's message or the cut's reason.
  const std::string& failure_message() const { return failure_message_; }
  const std::vector<std::string>& chunks() const { return chunks_; }

  // The message as a JSON text.
  std::string ReassembledMessage() const;
  // Puts the message, the data lines and the failure and truncation marks into the record;
  // the lines move there, and the blocks' texts are let go once the message holds them.
  void FillRecord(ResponseLog& log);

 private:
  void OnMessageStart(const json::Node& event);
  void OnMessageDelta(const json::Node& event);
  void OnBlockStartEvent(const json::Node& event);
  void OnBlockStart(const json::Node& block);
  void OnBlockDelta(const json::Node& event);
  void OnBlockStop(const json::Node& event);
  void OnError(const json::Node& event);
  // An error event whose data is no JSON object.
  void OnErrorText(std::string_view data);
  // Takes `bytes` of the texts' budget; false (and truncated) when it is spent.
  bool Spend(size_t bytes);
  // At least the size of ReassembledMessage's text.
  size_t MessageSizeBound() const;

  const size_t chunk_budget_;
  size_t text_budget_;
  size_t chunk_bytes_ = 0;
  bool chunks_full_ = false;
  bool truncated_ = false;
  std::vector<std::string> chunks_;

  bool started_ = false;  // message_start seen
  bool ended_ = false;    // a second message_start seen
  JsonFields message_;    // message_start's message; "content" and "usage" are kept apart
  JsonFields usage_;
  bool has_usage_ = false;
  std::vector<StreamBlock> blocks_;

  std::string failure_reason_;  // a kFailure... reason; empty while all is well
  std::string failure_error_;   // JSON text of the error object
  std::string failure_message_;
};

}  // namespace tapwise::model

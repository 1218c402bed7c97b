// Small JSON records answered by the simple endpoints. Keys come in field order; all are
// written except ErrorResponse's "details" when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/document.h"
#include "json/writer.h"
#include "model/codec.h"

namespace tapwise::model {

struct ErrorResponse {
  std::string Error;    // "error"
  std::string Details;  // "details", omitted when empty
};

// The recorder's queue as /health shows it.
struct RecordingHealth {
  int64_t Queued = 0;     // "queued": records waiting to be written
  int64_t Dropped = 0;    // "dropped": records given up since start
  std::string LastError;  // "last_error": null when empty
  bool Retrying = false;  // "retrying": the database is not taking records right now
};

// The OpenTelemetry export as /health shows it.
struct TelemetryHealth {
  int64_t Queued = 0;     // "queued": stored records not yet exported
  int64_t Sent = 0;       // "sent": spans the collector took since start
  int64_t Dropped = 0;    // "dropped": spans given up since start
  std::string LastError;  // "last_error": null when empty
};

struct HealthResponse {
  std::string Status;                        // "status"
  std::string Timestamp;                     // "timestamp": RFC 3339 text, made by the caller
  std::optional<RecordingHealth> Recording;  // "recording", omitted when absent
  std::optional<TelemetryHealth> Telemetry;  // "telemetry", omitted while the export is off
};

struct ModelInfo {
  std::string ID;       // "id"
  std::string Object;   // "object"
  int64_t Created = 0;  // "created", seconds since 1970
  std::string OwnedBy;  // "owned_by"
};

struct ModelsResponse {
  std::string Object;           // "object"
  std::vector<ModelInfo> Data;  // "data"
};

base::Status Read(json::Node n, ErrorResponse& out);
base::Status Read(json::Node n, HealthResponse& out);
base::Status Read(json::Node n, ModelInfo& out);
base::Status Read(json::Node n, ModelsResponse& out);

void Write(json::Writer& w, const ErrorResponse& v);
void Write(json::Writer& w, const HealthResponse& v);
void Write(json::Writer& w, const ModelInfo& v);
void Write(json::Writer& w, const ModelsResponse& v);

// These records hold only texts and integers, so encoding cannot fail.
std::string EncodeErrorResponse(const ErrorResponse& v);
std::string EncodeHealthResponse(const HealthResponse& v);
std::string EncodeModelsResponse(const ModelsResponse& v);

}  // namespace tapwise::model

/*
 * Turns the small endpoint records into JSON and back. Reading is table-driven: each Read pairs
 * JSON keys with member pointers and hands the table to ReadObject, whose status it returns
 * unchanged. Writing is spelled out by hand, so key order follows the order of the calls, and each
 * record's Write puts one object into the caller's writer. The Encode functions run the matching
 * Write on a fresh writer through one shared template. A new field that is both read and written
 * therefore needs a table entry and its own calls in Write.
 */
#include "model/api_types.h"

#include "json/decode.h"

namespace tapwise::model {

using json::Field;
using json::ReadMember;
using json::ReadObject;

base::Status Read(json::Node n, ErrorResponse& out) {
  static constexpr Field<ErrorResponse> kFields[] = {
      {"error", ReadMember<&ErrorResponse::Error>},
      {"details", ReadMember<&ErrorResponse::Details>},
  };
  return ReadObject(n, out, kFields);
}

// Fills the two texts only; the table has no entries for Recording and Telemetry, which are
// handled on the writing side.
base::Status Read(json::Node n, HealthResponse& out) {
  static constexpr Field<HealthResponse> kFields[] = {
      {"status", ReadMember<&HealthResponse::Status>},
      {"timestamp", ReadMember<&HealthResponse::Timestamp>},
  };
  return ReadObject(n, out, kFields);
}

base::Status Read(json::Node n, ModelInfo& out) {
  static constexpr Field<ModelInfo> kFields[] = {
      {"id", ReadMember<&ModelInfo::ID>},
      {"object", ReadMember<&ModelInfo::Object>},
      {"created", ReadMember<&ModelInfo::Created>},
      {"owned_by", ReadMember<&ModelInfo::OwnedBy>},
  };
  return ReadObject(n, out, kFields);
}

base::Status Read(json::Node n, ModelsResponse& out) {
  static constexpr Field<ModelsResponse> kFields[] = {
      {"object", ReadMember<&ModelsResponse::Object>},
      {"data", ReadMember<&ModelsResponse::Data>},
  };
  return ReadObject(n, out, kFields);
}

void Write(json::Writer& w, const ErrorResponse& v) {
  w.BeginObject();
  w.Key("error");
  w.String(v.Error);
  if (!v.Details.empty()) {
    w.Key("details");
    w.String(v.Details);
  }
  w.EndObject();
}

namespace {

// An error text, or null when there is none.
void WriteErrorText(json::Writer& w, const std::string& error) {
  // The caller has already written the key, so both branches must put out exactly one value for
  // the object to stay well formed.
  if (error.empty()) {
    w.Null();
  } else {
    w.String(error);
  }
}

}  // namespace

void Write(json::Writer& w, const HealthResponse& v) {
  w.BeginObject();
  w.Key("status");
  w.String(v.Status);
  w.Key("timestamp");
  w.String(v.Timestamp);
  if (v.Recording) {
    w.Key("recording");
    w.BeginObject();
    w.Key("queued");
    w.Int(v.Recording->Queued);
    w.Key("dropped");
    w.Int(v.Recording->Dropped);
    w.Key("last_error");
    WriteErrorText(w, v.Recording->LastError);
    w.Key("retrying");
    w.Bool(v.Recording->Retrying);
    w.EndObject();
  }
  if (v.Telemetry) {
    w.Key("telemetry");
    w.BeginObject();
    w.Key("queued");
    w.Int(v.Telemetry->Queued);
    w.Key("sent");
    w.Int(v.Telemetry->Sent);
    w.Key("dropped");
    w.Int(v.Telemetry->Dropped);
    w.Key("last_error");
    WriteErrorText(w, v.Telemetry->LastError);
    w.EndObject();
  }
  w.EndObject();
}

void Write(json::Writer& w, const ModelInfo& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("object");
  w.String(v.Object);
  w.Key("created");
  w.Int(v.Created);
  w.Key("owned_by");
  w.String(v.OwnedBy);
  w.EndObject();
}

void Write(json::Writer& w, const ModelsResponse& v) {
  w.BeginObject();
  w.Key("object");
  w.String(v.Object);
  w.Key("data");
  // Goes through the ModelInfo overload for each element; an empty list still gives an array, [],
  // not a missing key.
  WriteList(w, v.Data);
  w.EndObject();
}

namespace {

// The writer's status is not looked at here, so T must hold nothing that can fail to be written,
// such as a double that may be NaN; Encode in codec.h is the form that checks.
template <class T>
std::string EncodeInfallible(const T& v) {
  json::Writer w;
  Write(w, v);
  return w.Take();
}

}  // namespace

std::string EncodeErrorResponse(const ErrorResponse& v) { return EncodeInfallible(v); }
std::string EncodeHealthResponse(const HealthResponse& v) { return EncodeInfallible(v); }
std::string EncodeModelsResponse(const ModelsResponse& v) { return EncodeInfallible(v); }

}  // namespace tapwise::model

/*
 * Pins the exact JSON text of the encoded records, key order and omitted keys included, then
 * decodes two texts to show that the field tables accept the same keys.
 */
#include "model/api_types.h"

#include <gtest/gtest.h>

namespace tapwise::model {
namespace {

TEST(ApiTypesTest, Encode) {
  EXPECT_EQ(EncodeErrorResponse({.Error = "Use /v1/messages & more"}),
            R"({"error":"Use /v1/messages \u0026 more"})");
  EXPECT_EQ(EncodeErrorResponse({.Error = "bad", .Details = "why"}),
            R"({"error":"bad","details":"why"})");
  // Recording is left unset, so the object ends after the timestamp.
  EXPECT_EQ(EncodeHealthResponse({.Status = "healthy", .Timestamp = "2024-05-01T10:00:00.5+02:00"}),
            R"({"status":"healthy","timestamp":"2024-05-01T10:00:00.5+02:00"})");
  ModelsResponse models{.Object = "list",
                        .Data = {{"claude-3-haiku-20240307", "model", 1677610602, "anthropic"}}};
  EXPECT_EQ(EncodeModelsResponse(models),
            R"({"object":"list","data":[{"id":"claude-3-haiku-20240307","object":"model",)"
            R"("created":1677610602,"owned_by":"anthropic"}]})");
  // A nested field is checked, so the list's elements must be read back too.
  EXPECT_EQ(Decode<ModelsResponse>(EncodeModelsResponse(models))->Data[0].Created, 1677610602);
  EXPECT_EQ(Decode<ErrorResponse>(R"({"error":"Not found"})")->Error, "Not found");
}

}  // namespace
}  // namespace tapwise::model

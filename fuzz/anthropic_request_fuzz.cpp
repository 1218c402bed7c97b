// The request-body decoder: any bytes may come from a client. Decoding never crashes, and a
// request that decodes re-encodes into a body that decodes again to the same encoding (the
// proxy re-encodes rerouted requests and records every decoded one).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "model/anthropic.h"

using namespace tapwise;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  (void)model::DecodeAnthropicResponse(text);
  (void)model::DecodeStreamingEvent(text);

  auto request = model::DecodeAnthropicRequest(text);
  if (!request) return 0;
  auto encoded = model::EncodeAnthropicRequest(*request);
  FUZZ_CHECK(encoded.has_value(), encoded ? "" : encoded.error().message().c_str());
  auto again = model::DecodeAnthropicRequest(*encoded);
  FUZZ_CHECK(again.has_value(), again ? "" : again.error().message().c_str());
  auto reencoded = model::EncodeAnthropicRequest(*again);
  FUZZ_CHECK(reencoded.has_value(), "second encoding failed");
  FUZZ_CHECK(*reencoded == *encoded, "re-encoding is not stable");
  return 0;
}

// The .env parser: a malformed file must be an error, never a crash, and what parses holds
// only well-formed names.
#include <cstdint>

#include "config/dotenv.h"
#include "fuzz/fuzz_check.h"

using namespace tapwise;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = config::ParseDotenv(fuzz::AsText(data, size));
  if (!parsed) return 0;
  for (const auto& [name, value] : *parsed) {
    FUZZ_CHECK(!name.empty(), "empty name");
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.';
      FUZZ_CHECK(ok, name.c_str());
    }
  }
  return 0;
}

// The configuration loader over YAML text: any file content leaves a usable record (values
// of the wrong kind are skipped), never a crash or an escaping exception.
#include <cstdint>

#include "config/config.h"
#include "fuzz/fuzz_check.h"

using namespace tapwise;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config::Config cfg;
  (void)cfg.LoadFromText(fuzz::AsText(data, size));
  // A file that is not taken changes nothing; one that is leaves text fields as text.
  config::Config twice = cfg;
  (void)twice.LoadFromText(fuzz::AsText(data, size));
  FUZZ_CHECK(twice.Server.Port == cfg.Server.Port, "loading the same text twice differs");
  FUZZ_CHECK(twice.Subagents.Mappings == cfg.Subagents.Mappings, "mappings differ");
  return 0;
}

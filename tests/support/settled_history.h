// Reading the proxy's history in process-level tests.
#pragma once

#include <cstdint>
#include <string>

#include "json/value.h"

namespace tapwise::testing {

// GET /api/requests<query> once every listed record holds its response, or as it stands
// after 5 s. The recorder commits on a thread of its own, so on a busy machine a record can
// still be on its way when the client already has its answer. Test failures are reported
// through GoogleTest; an unreadable answer gives a null value.
json::Value SettledHistory(uint16_t port, const std::string& query = "");

}  // namespace tapwise::testing

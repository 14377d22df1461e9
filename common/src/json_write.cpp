// Compact writer over nlohmann's ordered JSON.
#include "common/json_write.h"

namespace common::json {

std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace common::json

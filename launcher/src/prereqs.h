// The prerequisites manifest's entry record: one file of another maker that the client needs
// (the SKSE archive, the redistributable installer), passed back unchanged by the page.
#pragma once

#include "common/json_write.h"
#include "common/strict_json.h"

#include <cstdint>
#include <string>

namespace app_lib::prereqs {

struct PrereqEntry {
  std::string url;  // absolute when it begins with "http", else appended to the vendor base URL
  std::string sha256;
  std::uint64_t size = 0;  // as published; never compared with the download
  std::string version;
};

// Strict reader (all four keys required; object or array form; "struct PrereqEntry").
[[nodiscard]] common::json::Result<PrereqEntry> read_entry(const common::json::Value& v);
[[nodiscard]] common::json::Ordered to_json(const PrereqEntry& entry);

}  // namespace app_lib::prereqs

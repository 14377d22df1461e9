// The update plan: what an update check found and what apply_updates is given back unchanged.
#pragma once

#include "src/manifest.h"

#include <cstdint>
#include <vector>

namespace app_lib::updater {

struct UpdatePlan {
  manifest::ClientManifest manifest;
  std::vector<manifest::ManifestFile> to_download;  // in manifest order
  std::uint64_t up_to_date = 0;                     // how many manifest entries are current
  std::uint64_t total_bytes = 0;                    // sum of the manifest sizes of to_download
};

// Strict reader (all four keys required; object or array form).
[[nodiscard]] common::json::Result<UpdatePlan> read_plan(const common::json::Value& v);
[[nodiscard]] common::json::Ordered to_json(const UpdatePlan& plan);

}  // namespace app_lib::updater

// Reading and writing of the update plan.
#include "src/updater.h"

namespace app_lib::updater {
namespace json = common::json;
namespace {

constexpr json::FieldSpec plan_fields[] = {
    {.name = "manifest"}, {.name = "to_download"}, {.name = "up_to_date"}, {.name = "total_bytes"}};

json::Result<std::vector<manifest::ManifestFile>> read_files(const json::Value& v) {
  return json::read_array(v, "a sequence", manifest::read_manifest_file);
}

}  // namespace

json::Result<UpdatePlan> read_plan(const json::Value& v) {
  auto rec = json::Record::open(v, "UpdatePlan", plan_fields, std::size(plan_fields));
  if (!rec) return rec.error();
  auto m = rec->field(0, manifest::read_manifest);
  if (!m) return m.error();
  auto to_download = rec->field(1, read_files);
  if (!to_download) return to_download.error();
  auto up_to_date = rec->field(2, json::read_u64);
  if (!up_to_date) return up_to_date.error();
  auto total_bytes = rec->field(3, json::read_u64);
  if (!total_bytes) return total_bytes.error();
  return UpdatePlan{std::move(*m), std::move(*to_download), *up_to_date, *total_bytes};
}

json::Ordered to_json(const UpdatePlan& plan) {
  json::Ordered files = json::Ordered::array();
  for (const auto& f : plan.to_download) files.push_back(manifest::to_json(f));
  json::Ordered out = json::Ordered::object();
  out["manifest"] = manifest::to_json(plan.manifest);
  out["to_download"] = std::move(files);
  out["up_to_date"] = plan.up_to_date;
  out["total_bytes"] = plan.total_bytes;
  return out;
}

}  // namespace app_lib::updater

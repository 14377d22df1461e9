// Reading and writing of the update plan.
#include "src/updater.h"

namespace app_lib::updater {
namespace json = common::json;
namespace {

constexpr json::FieldSpec plan_fields[] = {
    {.name = "manifest"}, {.name = "to_download"}, {.name = "up_to_date"}, {.name = "total_bytes"}};

}  // namespace

json::Result<UpdatePlan> read_plan(const json::Value& v) {
  auto rec = json::Record::open(v, "UpdatePlan", plan_fields, std::size(plan_fields));
  if (!rec) return rec.error();
  auto m = rec->field("manifest", manifest::read_manifest);
  if (!m) return m.error();
  auto to_download = rec->field("to_download", manifest::read_manifest_files);
  if (!to_download) return to_download.error();
  auto up_to_date = rec->field("up_to_date", json::read_u64);
  if (!up_to_date) return up_to_date.error();
  auto total_bytes = rec->field("total_bytes", json::read_u64);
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

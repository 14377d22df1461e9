// Reading and writing of PrereqEntry.
#include "src/prereqs.h"

namespace app_lib::prereqs {
namespace json = common::json;
namespace {

constexpr json::FieldSpec entry_fields[] = {
    {.name = "url"}, {.name = "sha256"}, {.name = "size"}, {.name = "version"}};

}  // namespace

json::Result<PrereqEntry> read_entry(const json::Value& v) {
  auto rec = json::Record::open(v, "PrereqEntry", entry_fields, std::size(entry_fields));
  if (!rec) return rec.error();
  auto url = rec->field("url", json::read_string);
  if (!url) return url.error();
  auto sha256 = rec->field("sha256", json::read_string);
  if (!sha256) return sha256.error();
  auto size = rec->field("size", json::read_u64);
  if (!size) return size.error();
  auto version = rec->field("version", json::read_string);
  if (!version) return version.error();
  return PrereqEntry{std::move(*url), std::move(*sha256), *size, std::move(*version)};
}

json::Ordered to_json(const PrereqEntry& entry) {
  json::Ordered out = json::Ordered::object();
  out["url"] = entry.url;
  out["sha256"] = entry.sha256;
  out["size"] = entry.size;
  out["version"] = entry.version;
  return out;
}

}  // namespace app_lib::prereqs

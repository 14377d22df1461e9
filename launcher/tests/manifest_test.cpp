#include "src/manifest.h"
#include "src/updater.h"

#include <gtest/gtest.h>

namespace json = common::json;
using namespace app_lib;

namespace {

std::string read_then_write(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "syntax: " + v.error().describe();
  auto m = manifest::read_manifest(*v);
  if (!m) return "error: " + m.error().describe_with_path();
  return json::dump(manifest::to_json(*m));
}

}  // namespace

TEST(ClientManifest, ReadingRules) {
  struct Case {
    std::string_view text, result;
  };
  const Case cases[] = {
      // Absent lists read as empty and are written out; unknown keys are dropped; key order is
      // the field order whatever the input's.
      {R"({"server_port":25565,"x":{"y":[1]},"client_version":"1.2","released_at":"2025-01-01","server_ip":"1.2.3.4"})",
       R"({"client_version":"1.2","released_at":"2025-01-01","server_ip":"1.2.3.4","server_port":25565,"files":[],"managed_prefixes":[]})"},
      {R"(["1.2","d","i",1,[{"path":"Data/a b.pex","sha256":"AB","size":18446744073709551615,"url":"http://x/a"}],["Data/Scripts"]])",
       R"({"client_version":"1.2","released_at":"d","server_ip":"i","server_port":1,"files":[{"path":"Data/a b.pex","sha256":"AB","size":18446744073709551615,"url":"http://x/a"}],"managed_prefixes":["Data/Scripts"]})"},
      {R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"files":null})",
       "error: files: invalid type: null, expected a sequence at line 1 column 84"},
      {R"({"client_version":"1","client_version":"2","released_at":"d","server_ip":"i","server_port":1})",
       "error: duplicate field `client_version` at line 1 column 42"},
      {R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":25565.0})",
       "error: server_port: invalid type: floating point `25565.0`, expected u16 at line 1 column 77"},
      {R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"files":[{"path":"a","sha256":"b","size":1}]})",
       "error: files[0]: missing field `url` at line 1 column 115"},
      {R"(["1","d","i"])",
       "error: invalid length 3, expected struct ClientManifest with 6 elements at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_then_write(c.text), c.result);
  }
}

TEST(UpdatePlan, WritesWhatItReads) {
  constexpr std::string_view text =
      R"({"manifest":{"client_version":"1","released_at":"d","server_ip":"i","server_port":1,)"
      R"("files":[{"path":"a","sha256":"b","size":2,"url":"/u"}],"managed_prefixes":[]},)"
      R"("to_download":[{"path":"a","sha256":"b","size":2,"url":"/u"}],"up_to_date":0,"total_bytes":2})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  auto plan = updater::read_plan(*v);
  ASSERT_TRUE(plan) << plan.error().describe_with_path();
  EXPECT_EQ(json::dump(updater::to_json(*plan)), text);
}

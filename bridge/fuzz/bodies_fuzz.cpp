// Fuzzes the strict JSON reader with every body record of the bridge, and the link's identity
// and context builder with the texts that a position body brings.
#include "bodies.h"
#include "positional_link.h"

#include "common/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace json = common::json;
namespace bodies = embervale_mumble_bridge::bodies;
namespace pl = embervale_mumble_bridge::positional_link;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void describe(const R& r) {
  if (!r) require(!r.error().describe_with_path().empty());
}

// The identity must read back as the two texts it was built from; the context must keep its
// prefix and a whole-code-point start of the cell within 256 bytes.
void check_link_texts(const std::string& cell, const std::string& name) {
  const auto report = pl::make_report(1, 2, 3, 0.5f, cell, name);
  require(report.context.size() <= pl::context_capacity);
  require(report.context.starts_with(std::string_view("brannoc-embervale\0", 18)));
  require(cell.starts_with(report.context.substr(18)));

  auto identity = json::parse(report.identity);
  require(static_cast<bool>(identity));
  constexpr json::FieldSpec fields[] = {{.name = "name"}, {.name = "cell"}};
  auto rec = json::Record::open(*identity, "Identity", fields, 2);
  require(static_cast<bool>(rec));
  require(rec->field("name", json::read_string).value() == name);
  require(rec->field("cell", json::read_string).value() == cell);

  char16_t utf16[256];
  pl::write_text<char16_t>(utf16, report.identity);
  char32_t utf32[256];
  pl::write_text<char32_t>(utf32, report.identity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) {
    require(!value.error().describe().empty());
    return 0;
  }
  auto pos = bodies::read_pos_body(*value);
  describe(pos);
  if (pos) check_link_texts(pos->cell_id.value_or("unknown"), pos->player_name.value_or("Adventurer"));
  describe(bodies::read_talking_body(*value));
  describe(bodies::read_audio_patch(*value));
  describe(bodies::read_voice_range_body(*value));
  return 0;
}

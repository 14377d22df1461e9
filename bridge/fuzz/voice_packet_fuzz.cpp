// Fuzzes the parser of tunnelled voice packets and the varint round trip.
#include "mumble_client/voice_packet.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

namespace vp = embervale_mumble_bridge::mumble_client::voice_packet;

// Aborting on a broken check is what makes the fuzzer record the input as a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto in = vp::parse_incoming(bytes)) {
    if (!in->opus.empty())
      require(in->opus.data() >= data && in->opus.data() + in->opus.size() <= data + size);
    if (in->trailer.position) {
      for (const float f : *in->trailer.position) require(std::isfinite(f));
    }
    // A range from a parsed trailer is accepted only if finite and strictly positive.
    if (in->trailer.range) require(std::isfinite(*in->trailer.range) && *in->trailer.range > 0.0f);
  } else {
    require(!in.error().message().empty());
  }

  if (auto v = vp::read_varint(bytes)) {
    require(v->size >= 1 && v->size <= 9 && v->size <= size);
    std::vector<std::uint8_t> again;
    vp::write_varint(again, v->value);
    const auto back = vp::read_varint(again);
    // The read-back size is compared with the re-encoding, not with the input, so an input that
    // spells the same value in more bytes still passes.
    require(back && back->value == v->value && back->size == again.size());
  }
  return 0;
}

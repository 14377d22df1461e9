// Fuzzes the control-frame splitter: the first byte picks chunk sizes, the rest is the stream.
// However the stream is cut, the frames and the refusal must be those of reading it whole.
#include "mumble_client/framing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

namespace framing = embervale_mumble_bridge::mumble_client::framing;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<framing::Frame> frames;
  bool refused = false;
  bool partial = false;
};

// Drains every whole frame; false once the splitter refused the stream.
bool drain(framing::FrameSplitter& s, Outcome& out) {
  for (;;) {
    auto frame = s.next();
    if (!frame) {
      out.refused = true;
      return false;
    }
    if (!*frame) return true;
    require((*frame)->payload.size() <= framing::max_payload_bytes);
    out.frames.push_back(std::move(**frame));
  }
}

Outcome split(std::span<const std::uint8_t> stream, std::uint8_t seed) {
  Outcome out;
  framing::FrameSplitter s;
  std::size_t chunk = seed % 17 + 1;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(chunk, stream.size() - at);
    s.append(stream.subspan(at, n));
    at += n;
    chunk = (chunk * 7 + seed) % 23 + 1;
    if (!drain(s, out)) return out;
  }
  out.partial = s.has_partial();
  return out;
}

Outcome whole(std::span<const std::uint8_t> stream) {
  Outcome out;
  framing::FrameSplitter s;
  s.append(stream);
  if (drain(s, out)) out.partial = s.has_partial();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const Outcome chunked = split(stream, data[0]);
  const Outcome at_once = whole(stream);
  require(chunked.refused == at_once.refused && chunked.partial == at_once.partial);
  require(chunked.frames.size() == at_once.frames.size());
  for (std::size_t i = 0; i < at_once.frames.size(); ++i) {
    require(chunked.frames[i].type == at_once.frames[i].type &&
            chunked.frames[i].payload == at_once.frames[i].payload);
    const auto encoded = framing::encode(at_once.frames[i].type, at_once.frames[i].payload);
    require(encoded.size() == framing::header_bytes + at_once.frames[i].payload.size());
  }
  return 0;
}

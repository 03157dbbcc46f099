// Chunked bodies: decoding the input in one piece and split at positions taken from the input
// must give the same bytes and the same outcome; the chunk-size line parser stays in bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "StreamingWire.h"

namespace {

struct Outcome {
  std::string body;
  int end = 0;  // 0 needs more, 1 done, 2 error
};

Outcome Decode(const uint8_t* p, size_t n, const size_t* cuts, size_t ncuts) {
  vxlwire::ChunkDecoder d;
  Outcome o;
  size_t pos = 0;
  for (size_t k = 0; k <= ncuts && o.end == 0; ++k) {
    size_t stop = k < ncuts ? cuts[k] : n;
    if (stop < pos) stop = pos;
    while (pos < stop) {
      vxlwire::ChunkDecoder::Step s = d.Next(p + pos, stop - pos);
      if (s.consumed > stop - pos) std::abort();
      pos += s.consumed;
      if (s.kind == vxlwire::ChunkDecoder::kData) o.body.append(reinterpret_cast<const char*>(s.data), s.length);
      if (s.kind == vxlwire::ChunkDecoder::kError) {
        o.end = 2;
        break;
      }
      if (s.kind == vxlwire::ChunkDecoder::kDone) {
        o.end = 1;
        break;
      }
      if (s.kind == vxlwire::ChunkDecoder::kNeedMore) {
        pos = stop;
        break;
      }
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int lineLength = 0;
  vxlwire::ParseChunkSizeLine(data, size, &lineLength);

  // The first two bytes choose two cut positions in the rest.
  const uint8_t* body = data + 2;
  size_t n = size - 2;
  size_t cuts[2] = {n ? data[0] % (n + 1) : 0, n ? data[1] % (n + 1) : 0};
  if (cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);
  Outcome whole = Decode(body, n, nullptr, 0);
  Outcome split = Decode(body, n, cuts, 2);
  if (whole.body != split.body || whole.end != split.end) std::abort();
  return 0;
}

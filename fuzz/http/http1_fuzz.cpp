// The shared HTTP/1.1 grammar. Decoding a chunked body in one piece and split at positions
// taken from the input must give the same bytes and the same outcome, and agree with the
// whole-body decoder; the head-end scan must find the same place at any split; the line and
// field splitters and the chunk-size line parser stay in bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "vxl/http1/Http1.h"

namespace {

using vxl::http1::ChunkDecoder;

struct Outcome {
  std::string body;
  int end = 0;  // 0 needs more, 1 done, 2 error
};

Outcome Decode(const uint8_t* p, size_t n, const size_t* cuts, size_t ncuts) {
  ChunkDecoder d;
  Outcome o;
  size_t pos = 0;
  for (size_t k = 0; k <= ncuts && o.end == 0; ++k) {
    size_t stop = k < ncuts ? cuts[k] : n;
    if (stop < pos) stop = pos;
    while (pos < stop) {
      ChunkDecoder::Step s = d.Next(p + pos, stop - pos);
      if (s.consumed > stop - pos) std::abort();
      pos += s.consumed;
      if (s.kind == ChunkDecoder::kData) o.body.append(reinterpret_cast<const char*>(s.data), s.length);
      if (s.kind == ChunkDecoder::kError) {
        o.end = 2;
        break;
      }
      if (s.kind == ChunkDecoder::kDone) {
        o.end = 1;
        break;
      }
      if (s.kind == ChunkDecoder::kNeedMore) {
        pos = stop;
        break;
      }
    }
  }
  return o;
}

// The head-end scan over `text` in two pieces: (kind, absolute index).
std::pair<int, size_t> Scan(std::string_view text, size_t cut) {
  int state = 0;
  auto a = vxl::http1::ScanHeadEnd(state, text.data(), cut);
  if (a.kind != vxl::http1::HeadScan::kNeedMore) return {int(a.kind), a.index};
  auto b = vxl::http1::ScanHeadEnd(state, text.data() + cut, text.size() - cut);
  return {int(b.kind), b.kind == vxl::http1::HeadScan::kNeedMore ? 0 : cut + b.index};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  vxl::http1::ParseChunkSizeLine(data, size);

  // The first two bytes choose two cut positions in the rest.
  const uint8_t* body = data + 2;
  size_t n = size - 2;
  size_t cuts[2] = {n ? data[0] % (n + 1) : 0, n ? data[1] % (n + 1) : 0};
  if (cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);
  Outcome whole = Decode(body, n, nullptr, 0);
  Outcome split = Decode(body, n, cuts, 2);
  if (whole.body != split.body || whole.end != split.end) std::abort();

  const std::string_view text(reinterpret_cast<const char*>(body), n);
  std::string decoded;
  const vxl::http1::Decoded d = vxl::http1::DecodeChunked(text, decoded);
  if ((d == vxl::http1::Decoded::kComplete) != (whole.end == 1)) std::abort();
  if ((d == vxl::http1::Decoded::kMalformed) != (whole.end == 2)) std::abort();
  if (d == vxl::http1::Decoded::kComplete && decoded != whole.body) std::abort();

  if (Scan(text, 0) != Scan(text, cuts[0])) std::abort();

  std::string_view rest = text, line;
  while (vxl::http1::TakeLine(rest, line) == vxl::http1::LineResult::kLine) {
    vxl::http1::RequestLine r;
    vxl::http1::SplitRequestLine(line, r);
    vxl::http1::StatusLine st;
    vxl::http1::SplitStatusLine(line, st);
    vxl::http1::HeaderField f;
    vxl::http1::SplitHeaderField(line, f);
  }
  return 0;
}

// Format blocks as an outside filter may hand them over: the first byte picks the format type,
// the rest is the block with its declared size. Reading must stay inside the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dshow/uuids.h"
#include "graph/FormatBlocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const GUID* const kTypes[] = {&FORMAT_VideoInfo, &FORMAT_VideoInfo2, &FORMAT_MPEG2Video, &FORMAT_WaveFormatEx};
  AM_MEDIA_TYPE mt{};
  mt.formattype = *kTypes[data[0] % 4];
  std::vector<uint8_t> block(data + 1, data + size);
  mt.cbFormat = static_cast<ULONG>(block.size());
  mt.pbFormat = block.empty() ? nullptr : block.data();
  const auto video = qvi::xcoder::imp::ReadVideoSourceInfo(mt);
  const auto wave = qvi::xcoder::imp::ReadWaveFormat(mt);
  return (video.width < 0 && wave.nChannels == 0) ? 0 : 0;
}

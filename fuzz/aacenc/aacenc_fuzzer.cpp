// Drives the AAC encoder core with random configurations (AAC-LC, HE-AAC, HE-AAC v2) and random
// PCM: opens must succeed or refuse cleanly, and every frame must fit its area and carry a
// consistent ADTS length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aacenc/heaac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000};
  brolHEAACConfig cfg;
  cfg.sampleRate = kRates[data[0] % 10];
  cfg.channels = static_cast<uint16_t>(1 + (data[1] & 1));
  cfg.profile = (data[1] >> 1) % 3;
  // The SBR tuning rows span 8 to 128 kbit/s; AAC-LC goes up to 320.
  const uint32_t step = cfg.profile == 0 ? 5u : 2u;
  cfg.bitRate = 8000u + (static_cast<uint32_t>(data[2]) << 8 | data[3]) * step;
  cfg.rawOutput = (data[1] >> 3) & 1;
  data += 4;
  size -= 4;
  if (brolHEAACEncodeInit(&cfg) != 0) {
    if (cfg.instance) std::abort();
    return 0;
  }
  const size_t block = static_cast<size_t>(brolHEAACGetInputSize(&cfg));
  std::vector<int16_t> pcm(block / 2);
  std::vector<uint8_t> out(1536);
  if (cfg.profile != 0 && block != static_cast<size_t>(cfg.channels) * 4096) std::abort();
  brolHEAACBuffer buf;
  // A few blocks from the input (repeated when short), so that states evolve across frames.
  for (int frame = 0; frame < 6; ++frame) {
    for (size_t i = 0; i < pcm.size(); ++i) {
      const size_t at = (frame * pcm.size() + i) * 2 % (size - 1);
      pcm[i] = static_cast<int16_t>(data[at] | data[at + 1] << 8);
    }
    buf.input = pcm.data();
    buf.inputBytes = static_cast<uint32_t>(block);
    buf.output = out.data();
    buf.outputCapacity = static_cast<uint32_t>(out.size());
    brolHEAACEncode(&cfg, &buf);
    if (buf.outputBytes > out.size()) std::abort();
    if (!cfg.rawOutput && buf.outputBytes > 0) {
      const uint32_t length = (out[3] & 3u) << 11 | out[4] << 3 | out[5] >> 5;
      if (out[0] != 0xff || (out[1] & 0xf0) != 0xf0 || length != buf.outputBytes) std::abort();
    }
  }
  // The tail takes a bounded number of blocks of silence.
  int more = 1;
  for (int calls = 0; more > 0; ++calls) {
    if (calls > 4) std::abort();
    buf.output = out.data();
    buf.outputCapacity = static_cast<uint32_t>(out.size());
    more = brolHEAACEncodeLast(&cfg, &buf);
  }
  brolHEAACEncodeClose(&cfg);
  return 0;
}

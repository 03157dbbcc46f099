// Encodes raw interleaved s16le PCM from a file into an ADTS file: a helper for the peer tests
// and for checking by hand. Usage: aacenc_adts_tool in.pcm out.aac rate channels bitrate [profile]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "aacenc/heaac.h"

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s in.pcm out.aac rate channels bitrate [profile]\n", argv[0]);
    return 2;
  }
  brolHEAACConfig cfg;
  cfg.sampleRate = static_cast<uint32_t>(std::atoi(argv[3]));
  cfg.channels = static_cast<uint16_t>(std::atoi(argv[4]));
  cfg.bitRate = static_cast<uint32_t>(std::atoi(argv[5]));
  cfg.profile = argc == 7 ? std::atoi(argv[6]) : 0;
  cfg.rawOutput = 0;
  const int rc = brolHEAACEncodeInit(&cfg);
  if (rc != 0) {
    std::fprintf(stderr, "open failed: %d\n", rc);
    return 1;
  }
  FILE* in = std::fopen(argv[1], "rb");
  FILE* out = std::fopen(argv[2], "wb");
  if (!in || !out) return 1;
  // Asked only after the open, since the size depends on the opened configuration. It is in bytes,
  // hence the halving for 16-bit samples.
  const int block = brolHEAACGetInputSize(&cfg);
  std::vector<int16_t> pcm(static_cast<size_t>(block / 2));
  std::vector<uint8_t> frame(2048);
  brolHEAACBuffer buf;
  for (;;) {
    const size_t got = std::fread(pcm.data(), 2, pcm.size(), in);
    if (got == 0) break;
    // A short read at the end of the file leaves samples of the previous block behind; they are
    // cleared, while inputBytes still counts only what was read.
    for (size_t i = got; i < pcm.size(); ++i) pcm[i] = 0;
    buf.input = pcm.data();
    buf.inputBytes = static_cast<uint32_t>(got * 2);
    buf.output = frame.data();
    buf.outputCapacity = static_cast<uint32_t>(frame.size());
    brolHEAACEncode(&cfg, &buf);
    // The encoder runs one call late, so the first call yields outputBytes 0 and nothing is
    // written.
    std::fwrite(frame.data(), 1, buf.outputBytes, out);
  }
  // Drains the encoder's delay. The return value is the number of calls still needed, and the call
  // that returns 0 also delivers a frame, so the write comes before the loop test.
  for (int more = 1; more > 0;) {
    buf.output = frame.data();
    buf.outputCapacity = static_cast<uint32_t>(frame.size());
    more = brolHEAACEncodeLast(&cfg, &buf);
    std::fwrite(frame.data(), 1, buf.outputBytes, out);
  }
  std::fclose(in);
  std::fclose(out);
  brolHEAACEncodeClose(&cfg);
  return 0;
}

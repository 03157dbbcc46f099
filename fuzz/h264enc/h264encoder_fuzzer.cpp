// Drives the encoder with sizes, options and frame contents taken from the input: every picture
// must come back through the callback, inside the output buffer it was given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "h264enc/H264Encoder.h"

using namespace marvolt;

namespace {

struct Check {
  int pictures = 0;
  size_t capacity = 0;
};

void OnPicture(brolH264Output* out, void* user) {
  auto* c = static_cast<Check*>(user);
  if (out->size <= 0 || static_cast<size_t>(out->size) > c->capacity) __builtin_trap();
  ++c->pictures;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;  // the frame bytes are drawn from data[8..]
  brolH264Param p{};
  p.width = 16u + (data[0] % 8) * 8;  // 16 .. 72, not all multiples of 16
  p.height = 16u + (data[1] % 8) * 8;
  p.fps = 1.0 + data[2] % 60;
  p.idr_interval = 1u + data[3] % 8;
  p.cbr_flag = data[4] & 1;
  p.bps = 1000u + static_cast<unsigned>(data[5]) * 20000u;
  p.QP = data[6] % 52;
  p.chroma_QP_offset = static_cast<int>(data[7] % 25) - 12;
  p.num_ref_frames = 1;
  p.start_code = (data[4] >> 1) & 1;
  static const int kPresets[4] = {0, 32, 72, 201};
  p.encoder_option = kPresets[(data[4] >> 2) & 3];
  p.deblock_off = (data[4] >> 4) & 1;
  p.csp = 1 + ((data[4] >> 5) & 1);
  p.num_of_thread = 1u + ((data[4] >> 6) & 3);
  p.callback = OnPicture;
  std::FILE* saved = stdout;  // the parameter check's messages are noise here
  stdout = std::fopen("/dev/null", "w");
  const int rc = brolH264EncodeInit(&p);
  std::fclose(stdout);
  stdout = saved;
  if (rc != 0) return 0;
  const size_t frameSize = static_cast<size_t>(p.crop_width) * static_cast<size_t>(p.crop_height) * 3 / 2;
  const size_t outSize = static_cast<size_t>(p.width) * p.height * 3 / 2;
  Check check{0, outSize};
  const int frames = 1 + static_cast<int>((size - 8) / 256) % 6;
  std::vector<std::vector<uint8_t>> outs(static_cast<size_t>(frames), std::vector<uint8_t>(outSize));
  std::vector<uint8_t> frame(frameSize);
  for (int f = 0; f < frames; ++f) {
    for (size_t k = 0; k < frameSize; ++k) frame[k] = data[8 + (k * 7 + static_cast<size_t>(f) * 31) % (size - 8)];
    p.input = frame.data();
    p.in_size = static_cast<unsigned>(frameSize);
    p.out_buf = outs[static_cast<size_t>(f)].data();
    p.out_size = static_cast<unsigned>(outSize);
    brolH264Encode(&p, 0, &check);
  }
  brolH264EncodeLast(&p);
  brolH264EncodeClose(&p);
  if (check.pictures != frames) __builtin_trap();
  return 0;
}

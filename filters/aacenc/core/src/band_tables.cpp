// Scale-factor band offsets (swb_offset) of ISO/IEC 14496-3 for 1024- and 128-line windows.
#include "tables.h"

namespace aacenc {
namespace {

// The offsets give the first spectral line of each band, with one closing entry equal to the
// window length, so band b covers offset[b] up to but not including offset[b + 1]. Each layout
// pairs a long and a short table with their band counts, and bandLayoutFor picks one by sample
// rate. The layouts are static, so the returned pointer stays valid and is not to be freed.
// samplingFrequencyIndex is a separate lookup over its own list of rates.
const uint16_t kLong48[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,
                            96,  108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448,
                            480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024};
const uint16_t kShort48[] = {0, 4, 8, 12, 16, 20, 28, 36, 44, 56, 68, 80, 96, 112, 128};
const uint16_t kLong32[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,  96,
                            108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448, 480, 512,
                            544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 960, 992, 1024};
const uint16_t kLong24[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  52,  60,  68,  76,
                            84,  92,  100, 108, 116, 124, 136, 148, 160, 172, 188, 204, 220, 240, 260, 284,
                            308, 336, 364, 396, 432, 468, 508, 552, 600, 652, 704, 768, 832, 896, 960, 1024};
const uint16_t kShort24[] = {0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 64, 76, 92, 108, 128};
const uint16_t kLong16[] = {0,   8,   16,  24,  32,  40,  48,  56,  64,  72,  80,  88,  100, 112, 124,
                            136, 148, 160, 172, 184, 196, 212, 228, 244, 260, 280, 300, 320, 344, 368,
                            396, 424, 456, 492, 532, 572, 616, 664, 716, 772, 832, 896, 960, 1024};
const uint16_t kShort16[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 60, 72, 88, 108, 128};
const uint16_t kLong8[] = {0,   12,  24,  36,  48,  60,  72,  84,  96,  108, 120, 132, 144, 156,
                           172, 188, 204, 220, 236, 252, 268, 288, 308, 328, 348, 372, 396, 420,
                           448, 476, 508, 544, 580, 620, 664, 712, 764, 820, 880, 944, 1024};
const uint16_t kShort8[] = {0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 60, 72, 88, 108, 128};

// Each count is one less than the number of table entries: kLong48 has 50 entries for 49 bands.
// Readers use entry b + 1 for a band's end, so a larger count would read past the table.
const BandLayout kLayout48{49, kLong48, 14, kShort48};
const BandLayout kLayout32{51, kLong32, 14, kShort48};
const BandLayout kLayout24{47, kLong24, 15, kShort24};
const BandLayout kLayout16{43, kLong16, 15, kShort16};
const BandLayout kLayout8{40, kLong8, 15, kShort8};

// The position in this list is the result of samplingFrequencyIndex, so the order must not change:
// 44100 gives 4.
const int kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

}  // namespace

// Only exact rates match. 96000, 88200 and 64000 have an index in kRates but get null here, so a
// valid index does not promise a layout.
const BandLayout* bandLayoutFor(int sampleRate) {
  switch (sampleRate) {
    case 48000:
    case 44100:
      return &kLayout48;
    case 32000:
      return &kLayout32;
    case 24000:
    case 22050:
      return &kLayout24;
    case 16000:
    case 12000:
    case 11025:
      return &kLayout16;
    case 8000:
      return &kLayout8;
    default:
      return nullptr;
  }
}

int samplingFrequencyIndex(int sampleRate) {
  for (int i = 0; i < 12; ++i)
    if (kRates[i] == sampleRate) return i;
  return -1;
}

}  // namespace aacenc

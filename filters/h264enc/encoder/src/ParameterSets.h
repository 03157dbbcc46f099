// Level choice (H.264 Table A-1) and the sequence and picture parameter set NAL units.
#pragma once

#include <cstdint>

#include "h264enc/H264Param.h"

namespace marvolt {

// level_idc for a coded size in luma samples (multiples of 16), frame rate and bit rate; 0 beyond
// level 5.1. The bit rate counts only when cbrFlag is 1.
int ChooseLevel(unsigned width, unsigned height, double fps, unsigned bps, int cbrFlag);

// Write the NAL unit into out (start code or 32-bit length first, per start_code); return bytes.
uint32_t WriteSequenceParameterSet(const brolH264Param& p, uint8_t* out, uint32_t limit);
uint32_t WritePictureParameterSet(const brolH264Param& p, uint8_t* out, uint32_t limit);

// Replaces the 00 00 00 01 prefix by the NAL unit length (big-endian) when start_code is 0.
void ApplyLengthPrefix(uint8_t* nal, uint32_t length, int startCode);

}  // namespace marvolt

// Packed 4:2:2 (YUY2: Y0 U Y1 V) to planar 4:2:0 in I420 order (Y, U, V), tightly packed, for an
// encoder that reads only planar frames.
#pragma once

#include <cstdint>

// width and height even; src holds height rows of width x 2 bytes, dst width x height x 3 / 2.
// Each chroma sample is the rounded mean of the two rows it covers.
void PackedYuy2ToI420(const uint8_t* src, unsigned width, unsigned height, uint8_t* dst);

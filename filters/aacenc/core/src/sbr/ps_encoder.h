// Parametric stereo (ISO/IEC 14496-3 8.6.4): a mono downmix in the QMF domain plus inter-channel
// intensity differences and coherences per parameter band.
#pragma once

#include "sbr/sbr.h"

namespace aacenc {

constexpr int kPsBands = 20;
constexpr int kHybridBands = 16;

struct PsEncoder {
  int numBands = 20;
  float iid[kPsBands] = {};
  float icc[kPsBands] = {};
  float iidPrevious[kPsBands] = {};
  float iccPrevious[kPsBands] = {};
  int iidIndexPrevious[kPsBands] = {};
  int iccIndexPrevious[kPsBands] = {};
  int previousEnableIid = 0, previousEnableIcc = 0, started = 0;
  float powerLeft[kPsBands] = {}, powerRight[kPsBands] = {}, crossRe[kPsBands] = {}, crossIm[kPsBands] = {};
  // Hybrid analysis: the last 12 samples of QMF bands 0, 1, 2 per channel.
  float historyRe[2][3][12] = {}, historyIm[2][3][12] = {};
  // QMF bands 3..63 run 6 slots late to line up with the hybrid bands.
  float delayRe[2][6][kQmfBands] = {}, delayIm[2][6][kQmfBands] = {};
  SbrBits bits;
  // Hybrid bands of the frame (scratch, per channel).
  float hybridRe[2][kQmfSlots][kHybridBands] = {}, hybridIm[2][kQmfSlots][kHybridBands] = {};
};

void psEncoderOpen(PsEncoder* ps, int psMode);
// Measures the parameters from both channels and leaves the downmix in left.
void psEncodeFrame(PsEncoder* ps, QmfSlots* left, const QmfSlots& right);
// Writes ps_data (of the previous frame's parameters) into ps->bits; returns its bit count.
int psWriteData(PsEncoder* ps, bool sbrHeaderSent);

}  // namespace aacenc

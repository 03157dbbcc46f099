// Parametric stereo encoder (stub until the analysis lands).
#include "sbr/ps_encoder.h"

namespace aacenc {

void psEncoderOpen(PsEncoder* ps, int psMode) {
  *ps = PsEncoder{};
  ps->numBands = (psMode & 0x20000) ? 10 : 20;
}

void psEncodeFrame(PsEncoder* ps, QmfSlots* left, const QmfSlots& right) {}

int psWriteData(PsEncoder* ps, bool sbrHeaderSent) { return 0; }

}  // namespace aacenc

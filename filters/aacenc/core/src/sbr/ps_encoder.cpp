// Parametric stereo encoder: hybrid analysis of the lowest QMF bands, power and cross-power per
// parameter band, the energy-preserving downmix and ps_data (ISO/IEC 14496-3 8.4 and 8.6.4).
#include "sbr/ps_encoder.h"

#include <cmath>
#include <complex>
#include <cstring>

#include "sbr/sbr_tables.h"

namespace aacenc {
namespace {

using Cplx = std::complex<float>;

// Prototypes of the hybrid filterbank (ISO/IEC 14496-3 8.6.4.3): 13 taps, symmetric about tap 6.
const float kHybrid8[7] = {0.00746082949812f,
                           0.02270420949825f,
                           0.04546865930473f,
                           0.07266113929591f,
                           0.09885108575264f,
                           0.11793710567217f,
                           0.125f};
const float kHybrid4[7] = {-0.05908211155639f, -0.04871498374946f, 0.0f, 0.07778723915851f,
                           0.16486303567403f,  0.23279856662996f,  0.25f};

// The centre tap of the 13-tap hybrid filters delays bands 0..2 by six slots; bands 3..63 are held
// back equally to stay aligned.
constexpr int kDelay = 6;
// QMF band borders of parameter bands 8..19.
const int kQmfBorders[13] = {3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35, 64};
// Hybrid bands of parameter bands 0..7: QMF band 0 split 8 ways (0..7), bands 1 and 2 split 4
// ways (8..11, 12..15); odd QMF bands carry their signal at negative frequencies.
const int kHybridOfBand[8] = {0, 1, 2, 3, 10, 11, 12, 13};

// The hybrid bands of one channel, kept in the encoder's scratch rows.
struct Hybrid {
  float (*re)[kHybridBands];
  float (*im)[kHybridBands];
  Cplx at(int slot, int band) const { return Cplx(re[slot][band], im[slot][band]); }
};

// Filter q is the real prototype shifted in frequency by q/8 or q/4 of a turn per slot, with phase
// zero at tap 6. Taps 7..12 reuse 5..0, so tap 9 takes the value of tap 3.
struct Modulation {
  Cplx m8[8][13];
  Cplx m4[4][13];
  Modulation() {
    for (int q = 0; q < 8; ++q)
      for (int n = 0; n < 13; ++n)
        m8[q][n] = std::polar(n < 7 ? kHybrid8[n] : kHybrid8[12 - n], static_cast<float>(2 * M_PI * q * (n - 6) / 8));
    for (int q = 0; q < 4; ++q)
      for (int n = 0; n < 13; ++n)
        m4[q][n] =
            std::polar(1.0f, static_cast<float>(2 * M_PI * q * (n - 6) / 4)) * (n < 7 ? kHybrid4[n] : kHybrid4[12 - n]);
  }
};

const Modulation& modulation() {
  static const Modulation m;
  return m;
}

// Splits QMF bands 0, 1 and 2 of one channel; output slot l lines up with QMF slot l - 6.
void hybridAnalysis(PsEncoder* ps, int ch, const QmfSlots& s, const Hybrid* out) {
  const Modulation& mod = modulation();
  for (int b = 0; b < 3; ++b) {
    // Twelve samples of the last frame precede the new ones, so the 13-tap filter has full input
    // from slot 0 on.
    Cplx x[12 + kQmfSlots];
    for (int i = 0; i < 12; ++i) x[i] = Cplx(ps->historyRe[ch][b][i], ps->historyIm[ch][b][i]);
    for (int l = 0; l < kQmfSlots; ++l) x[12 + l] = Cplx(s.re[l][b], s.im[l][b]);
    const int bands = b == 0 ? 8 : 4;
    const int first = b == 0 ? 0 : (b == 1 ? 8 : 12);
    for (int l = 0; l < kQmfSlots; ++l)
      for (int q = 0; q < bands; ++q) {
        Cplx sum;
        // Tap 0 meets the newest sample, x[l + 12], and the centre tap meets x[l + 6], which is
        // QMF slot l - 6.
        for (int n = 0; n < 13; ++n) sum += x[l + 12 - n] * (b == 0 ? mod.m8[q][n] : mod.m4[q][n]);
        out->re[l][first + q] = sum.real();
        out->im[l][first + q] = sum.imag();
      }
    for (int i = 0; i < 12; ++i) {
      ps->historyRe[ch][b][i] = x[kQmfSlots + i].real();
      ps->historyIm[ch][b][i] = x[kQmfSlots + i].imag();
    }
  }
}

// The QMF sample of band k (3..63) at slot l, six slots late.
Cplx delayed(const PsEncoder& ps, int ch, const QmfSlots& s, int l, int k) {
  // The first six slots come from the tail of the previous frame, stored at the end of
  // psEncodeFrame.
  if (l < kDelay) return Cplx(ps.delayRe[ch][l][k], ps.delayIm[ch][l][k]);
  return Cplx(s.re[l - kDelay][k], s.im[l - kDelay][k]);
}

// Adds the slots fromSlot..toSlot-1 to the running sums without clearing them, so a window can be
// built up over two calls. cr and ci are the real and imaginary parts of l times conj(r).
void accumulate(PsEncoder* ps, const Hybrid& hl, const Hybrid& hr, const QmfSlots& left, const QmfSlots& right,
                int fromSlot, int toSlot, bool offset) {
  for (int p = 0; p < kPsBands; ++p) {
    float pl = 0, pr = 0, cr = 0, ci = 0;
    auto add = [&](Cplx l, Cplx r) {
      pl += std::norm(l);
      pr += std::norm(r);
      cr += l.real() * r.real() + l.imag() * r.imag();
      ci += l.imag() * r.real() - l.real() * r.imag();
    };
    for (int t = fromSlot; t < toSlot; ++t) {
      if (p < 8) {
        add(hl.at(t, kHybridOfBand[p]), hr.at(t, kHybridOfBand[p]));
      } else {
        for (int k = kQmfBorders[p - 8]; k < kQmfBorders[p - 7]; ++k)
          add(delayed(*ps, 0, left, t, k), delayed(*ps, 1, right, t, k));
      }
    }
    ps->powerLeft[p] += pl;
    ps->powerRight[p] += pr;
    ps->crossRe[p] += cr;
    ps->crossIm[p] += ci;
    // Keeps the powers above zero, so the ratios in parameters() stay finite in silence, where
    // both parameters then come out as 0. It is added once per window, by the call that completes
    // it.
    if (offset) {
      ps->powerLeft[p] += 0.0001f;
      ps->powerRight[p] += 0.0001f;
      ps->crossRe[p] += 0.0001f;
      ps->crossIm[p] += 0.0001f;
    }
  }
}

void parameters(PsEncoder* ps) {
  const int n = ps->numBands;
  const int group = kPsBands / n;
  for (int k = 0; k < n; ++k) {
    float pl = 0, pr = 0, cr = 0, ci = 0;
    for (int j = 0; j < group; ++j) {
      const int p = k * group + j;
      pl += ps->powerLeft[p];
      pr += ps->powerRight[p];
      cr += ps->crossRe[p];
      ci += ps->crossIm[p];
    }
    // The factor turns the natural logarithm into base 2, giving the log of the left/right
    // amplitude ratio. Left power four times the right gives about 1.0, which quantizeIid maps to
    // index 3.
    ps->iid[k] = std::log(std::sqrt(pl / pr)) * 1.4427f;
    // Above parameter band 11 phase differences are not coded: only the magnitude counts.
    const float rho = k * group <= 11 ? cr / std::sqrt(pl * pr) : std::sqrt((cr * cr + ci * ci) / (pl * pr));
    // Runs from 0 for identical channels to 1 for opposite ones; rho 0.5 gives 0.5, index 3. A rho
    // above 1, possible through the added offset, counts as full coherence.
    ps->icc[k] = rho <= 1 ? std::sqrt((1 - rho) * 0.5f) : 0;
  }
}

// Scales l + r so that its power is about the mean of the two channel powers. Since |l + r|² is
// nearly 2h, the gain is sqrt(g / 2h): for l = r = 1, g is 1, h is 2, the gain 0.5 and the result
// 1.
Cplx downmixSample(Cplx l, Cplx r) {
  const float g = (std::norm(l) + std::norm(r)) * 0.5f + 0.0001f;
  const float h = (l * std::conj(r)).real() + g;
  // When the channels nearly cancel, h approaches zero and the gain would explode. The cap of 2 is
  // the value the root reaches at g = 8h, so there is no jump.
  const float gain = g > 8 * h ? 2.0f : std::sqrt(g / (2 * h));
  return (l + r) * gain;
}

// Counts the thresholds reached by the magnitude and restores the sign, giving -7..7.
int quantizeIid(float v) {
  static const float kThresholds[7] = {0.1661f, 0.4983f, 0.9135f, 1.4118f, 1.9932f, 2.6576f, 3.5711f};
  const float mag = std::fabs(v);
  int index = 0;
  for (float t : kThresholds)
    if (mag >= t) ++index;
  return v < 0 ? -index : index;
}

int quantizeIcc(float v) {
  static const float kThresholds[7] = {0.0889f, 0.2298f, 0.36425f, 0.5045f, 0.6351f, 0.7996f, 0.94565f};
  int index = 0;
  for (float t : kThresholds)
    if (v >= t) ++index;
  return index;
}

// Bits of frequency- and time-direction coding of one parameter set, and the chosen direction.
bool chooseTime(const int* index, const int* previous, int n, const SbrCodebook& df, const SbrCodebook& dt,
                bool allowTime) {
  int freq = 0, time = 0;
  for (int k = 0; k < n; ++k) {
    freq += sbrCodeLength(df, index[k] - (k ? index[k - 1] : 0));
    time += sbrCodeLength(dt, index[k] - previous[k]);
  }
  // Time coding needs the previous indices, so the caller forbids it in frames with an SBR header,
  // which can then be decoded without history. A tie goes to frequency coding.
  return allowTime && time < freq;
}

// The deltas must be formed exactly as in chooseTime, with the first band coded against 0 in the
// frequency direction.
void writeSet(SbrBits* b, const int* index, const int* previous, int n, bool time, const SbrCodebook& df,
              const SbrCodebook& dt) {
  b->put(time ? 1 : 0, 1);
  for (int k = 0; k < n; ++k)
    sbrPutCode(b, time ? dt : df, time ? index[k] - previous[k] : index[k] - (k ? index[k - 1] : 0));
}

}  // namespace

void psEncoderOpen(PsEncoder* ps, int psMode) {
  *ps = PsEncoder{};
  ps->numBands = (psMode & 0x20000) ? 10 : 20;
  // A value of -1 lies below the first threshold of quantizeIcc, so frames written before real
  // parameters arrive carry index 0.
  for (int k = 0; k < kPsBands; ++k) ps->icc[k] = ps->iccPrevious[k] = -1.0f;
}

// Replaces left by the mono downmix and moves the parameters on by one frame: the last set goes to
// the Previous arrays, which psWriteData codes, before a new one is computed. Each parameter
// window joins the second half of the last frame to the first half of this one.
void psEncodeFrame(PsEncoder* ps, QmfSlots* left, const QmfSlots& right) {
  std::memcpy(ps->iidPrevious, ps->iid, sizeof ps->iid);
  std::memcpy(ps->iccPrevious, ps->icc, sizeof ps->icc);
  const Hybrid hl{ps->hybridRe[0], ps->hybridIm[0]}, hr{ps->hybridRe[1], ps->hybridIm[1]};
  hybridAnalysis(ps, 0, *left, &hl);
  hybridAnalysis(ps, 1, right, &hr);
  accumulate(ps, hl, hr, *left, right, 0, 16, true);
  parameters(ps);
  // The sums restart here, so the second half of this frame opens the next window.
  std::memset(ps->powerLeft, 0, sizeof ps->powerLeft);
  std::memset(ps->powerRight, 0, sizeof ps->powerRight);
  std::memset(ps->crossRe, 0, sizeof ps->crossRe);
  std::memset(ps->crossIm, 0, sizeof ps->crossIm);
  accumulate(ps, hl, hr, *left, right, 16, 32, false);

  // Downmix: bands 3..63 six slots late, then the hybrid bands summed back into bands 0..2.
  float nextRe[2][kDelay][kQmfBands], nextIm[2][kDelay][kQmfBands];
  // The tail must be copied before the downmix overwrites left.
  for (int t = 0; t < kDelay; ++t)
    for (int k = 0; k < kQmfBands; ++k) {
      nextRe[0][t][k] = left->re[kQmfSlots - kDelay + t][k];
      nextIm[0][t][k] = left->im[kQmfSlots - kDelay + t][k];
      nextRe[1][t][k] = right.re[kQmfSlots - kDelay + t][k];
      nextIm[1][t][k] = right.im[kQmfSlots - kDelay + t][k];
    }
  // Runs backwards because slot t reads left at t - 6: slot 20 needs slot 14 still holding the
  // original signal.
  for (int t = kQmfSlots - 1; t >= 0; --t) {
    for (int k = 3; k < kQmfBands; ++k) {
      const Cplx m = downmixSample(delayed(*ps, 0, *left, t, k), delayed(*ps, 1, right, t, k));
      left->re[t][k] = m.real();
      left->im[t][k] = m.imag();
    }
    Cplx sums[3];
    for (int q = 0; q < kHybridBands; ++q)
      sums[q < 8 ? 0 : (q < 12 ? 1 : 2)] += downmixSample(hl.at(t, q), hr.at(t, q));
    for (int b = 0; b < 3; ++b) {
      left->re[t][b] = sums[b].real();
      left->im[t][b] = sums[b].imag();
    }
  }
  // Stored only now, since slots 0..5 of the loop above read the old delay lines.
  std::memcpy(ps->delayRe, nextRe, sizeof nextRe);
  std::memcpy(ps->delayIm, nextIm, sizeof nextIm);
}

// Builds the payload in ps->bits and returns its length in bits. It codes the previous frame's
// parameters, so it belongs after psEncodeFrame, once per frame.
int psWriteData(PsEncoder* ps, bool sbrHeaderSent) {
  const int n = ps->numBands;
  int iid[kPsBands] = {}, icc[kPsBands] = {};
  bool same = true;
  for (int k = 0; k < n; ++k) {
    iid[k] = quantizeIid(ps->iidPrevious[k]);
    icc[k] = quantizeIcc(ps->iccPrevious[k]);
    same = same && iid[k] == ps->iidIndexPrevious[k] && icc[k] == ps->iccIndexPrevious[k];
  }
  const SbrCodebook &iidDf = kSbrBooks[kBookIidDf], &iidDt = kSbrBooks[kBookIidDt];
  const SbrCodebook &iccDf = kSbrBooks[kBookIccDf], &iccDt = kSbrBooks[kBookIccDt];
  const bool iidTime = chooseTime(iid, ps->iidIndexPrevious, n, iidDf, iidDt, !sbrHeaderSent);
  const bool iccTime = chooseTime(icc, ps->iccIndexPrevious, n, iccDf, iccDt, !sbrHeaderSent);
  int enableIid = 0, enableIcc = 0;
  for (int k = 0; k < n; ++k) {
    enableIid |= iid[k] != 0;
    enableIcc |= icc[k] != 0;
  }
  // The header carries the enable flags, so it must be repeated whenever one of them changes.
  const bool header =
      !ps->started || sbrHeaderSent || enableIid != ps->previousEnableIid || enableIcc != ps->previousEnableIcc;
  SbrBits& b = ps->bits;
  b = SbrBits{};
  b.put(header ? 1 : 0, 1);  // enable_ps_header
  if (header) {
    b.put(static_cast<uint32_t>(enableIid), 1);
    if (enableIid) b.put(n == 10 ? 0 : 1, 3);  // iid_mode
    b.put(static_cast<uint32_t>(enableIcc), 1);
    if (enableIcc) b.put(n == 10 ? 0 : 1, 3);  // icc_mode
    b.put(0, 1);                               // enable_ext
  }
  b.put(0, 1);  // frame_class
  // Unchanged indices are sent as zero envelopes, and the decoder keeps its last values. This case
  // has no header either, as equal indices give equal enable flags.
  const bool keep = same && !sbrHeaderSent && ps->started;
  b.put(keep ? 0 : 1, 2);  // num_env_idx
  if (!keep) {
    if (enableIid) writeSet(&b, iid, ps->iidIndexPrevious, n, iidTime, iidDf, iidDt);
    if (enableIcc) writeSet(&b, icc, ps->iccIndexPrevious, n, iccTime, iccDf, iccDt);
  }
  // Both sets are stored even when one was not sent: a disabled set is all zeros, and the next
  // frame compares against that.
  for (int k = 0; k < n; ++k) {
    ps->iidIndexPrevious[k] = iid[k];
    ps->iccIndexPrevious[k] = icc[k];
  }
  ps->previousEnableIid = enableIid;
  ps->previousEnableIcc = enableIcc;
  ps->started = 1;
  return b.bits;
}

}  // namespace aacenc

// Temporal noise shaping: a prediction filter along frequency, its reflection coefficients
// quantised as tns_data of ISO/IEC 14496-3 carries them, and the analysis lattice filter.
#include <cmath>
#include <cstring>

#include "aac_core.h"

namespace aacenc {
namespace {

// Decision thresholds: sines of the angles midway between neighbouring coefficient indices.
const float kThresholds3[8] = {-1.0f, -0.939693f, -0.766044f, -0.5f, -0.173648f, 0.222521f, 0.62349f, 0.900969f};
// Entry i is the lower bound of index i - 8: entry 9 is sin(6 degrees), halfway between index 0
// and index 1 at 12 degrees. The entries must stay ascending, because the search keeps the last
// one below the value.
const float kThresholds4[16] = {-1.0f,      -0.982973f, -0.932472f, -0.850217f, -0.739009f, -0.602635f,
                                -0.445738f, -0.273663f, -0.092268f, 0.104528f,  0.309017f,  0.5f,
                                0.669131f,  0.809017f,  0.913545f,  0.978148f};

// Fills out only across the LPC bands, so lpcStartLine and lpcStopLine must lie within them. The
// 1e-30 keeps a silent band from dividing by zero.
void weightedSpectrum(const TnsConfig& cfg, const int* offsets, const float* spectrum, const float* energy,
                      float* out) {
  float bandWeight[kMaxLongBands];
  for (int b = cfg.lpcStartBand; b < cfg.lpcStopBand; ++b) bandWeight[b] = 1.0f / std::sqrt(energy[b] + 1e-30f);
  float* w = out;  // weights first, then the weighted lines in place
  const int last = cfg.lpcStopBand - 1;
  for (int b = cfg.lpcStartBand; b < cfg.lpcStopBand; ++b) {
    const float weight = (b == last && b > cfg.lpcStartBand) ? bandWeight[b - 1] : bandWeight[b];
    for (int i = offsets[b]; i < offsets[b + 1]; ++i) w[i] = weight;
  }
  const int lo = cfg.lpcStartLine, hi = cfg.lpcStopLine;
  // Each pass averages with a neighbour it has already smoothed, which turns the steps between
  // bands into ramps. Weights 4, 4, 0, 0 become 3, 2, 0, 0 here and 3, 2.5, 1.25, 0.625 after the
  // forward pass.
  for (int i = hi - 2; i >= lo; --i) w[i] = 0.5f * (w[i] + w[i + 1]);
  for (int i = lo + 1; i < hi; ++i) w[i] = 0.5f * (w[i] + w[i - 1]);
  for (int i = lo; i < hi; ++i) w[i] *= spectrum[i];
}

// Schur recursion on the autocorrelation; first[0] ends as the prediction error energy, and the
// result is the gain r[0] / error. With r = {1, 0.5} and order 1, k[0] is -0.5, the error 0.75 and
// the gain 1.33. A zero r[0] gives gain 1 and zero coefficients.
float reflectionCoefficients(const float* r, int order, float* k) {
  for (int i = 0; i < order; ++i) k[i] = 0;
  if (r[0] == 0) return 1.0f;
  float first[kMaxTnsOrder + 1] = {}, second[kMaxTnsOrder + 1] = {};
  for (int i = 0; i < order; ++i) {
    first[i] = r[i];
    second[i] = r[i + 1];
  }
  for (int i = 0; i < order; ++i) {
    const float c = second[i];
    // A reflection coefficient cannot exceed 1 in magnitude, so the recursion ends here and the
    // remaining k stay 0.
    if (std::fabs(c) > first[0]) break;
    float ki = first[0] == 0 ? 0.0f : std::fabs(c) / first[0];
    if (c > 0) ki = -ki;
    k[i] = ki;
    for (int j = i; j < order; ++j) {
      const float s = second[j], f = first[j - i];
      second[j] = s + ki * f;
      first[j - i] = f + ki * s;
    }
  }
  return (r[0] + 1e-30f) / (first[0] + 1e-30f);
}

// Filters in place; state[j] keeps stage j's backward error from the previous line and starts at
// zero. With order 1 each line becomes x[n] + k[0] * x[n-1], using the unfiltered neighbour.
void latticeAnalysisFilter(float* lines, int count, const float* k, int order) {
  if (order <= 0) return;
  float state[kMaxTnsOrder] = {};
  for (int n = 0; n < count; ++n) {
    float f = lines[n], g = lines[n];
    for (int j = 0; j < order - 1; ++j) {
      const float s = state[j];
      state[j] = g;
      g = s + k[j] * f;
      f = f + k[j] * s;
    }
    const float s = state[order - 1];
    state[order - 1] = g;
    lines[n] = f + k[order - 1] * s;
  }
}

}  // namespace

int tnsQuantizeCoefficient(float value, int resolution) {
  const float* t = resolution == 4 ? kThresholds4 : kThresholds3;
  const int n = resolution == 4 ? 16 : 8;
  int position = 0;
  for (int i = 0; i < n; ++i)
    if (t[i] < value) position = i;
  // The comparison is strict, so -1.0 exceeds no threshold, stays at position 0 and gives -8 at 4
  // bits.
  return position - n / 2;
}

float tnsDequantizeCoefficient(int index, int resolution) {
  const double half = static_cast<double>(1 << (resolution - 1));
  // The two signs use different steps because there is one more negative index than positive. At 4
  // bits, 7 maps to sin(84 degrees), and no index reaches magnitude 1.
  const double scale = index >= 0 ? (M_PI / 2.0) / (half - 0.5) : (M_PI / 2.0) / (half + 0.5);
  return static_cast<float>(std::sin(index * scale));
}

void tnsDetect(TnsWindowData* data, const TnsConfig& cfg, const int* offsets, const float* spectrum,
               const float* energy) {
  if (!cfg.active || cfg.lpcStopBand <= cfg.lpcStartBand) {
    data->active = 0;
    data->gain = 0;
    return;
  }
  float weighted[kFrameLength];
  weightedSpectrum(cfg, offsets, spectrum, energy, weighted);
  float r[kMaxTnsOrder + 1] = {};
  for (int lag = 0; lag <= cfg.maxOrder; ++lag) {
    float sum = 0;
    for (int i = cfg.lpcStartLine; i + lag < cfg.lpcStopLine; ++i) sum += weighted[i] * weighted[i + lag];
    r[lag] = sum * cfg.lagWindow[lag];
  }
  data->gain = reflectionCoefficients(r, cfg.maxOrder, data->coef);
  data->active = data->gain > cfg.gainThreshold ? 1 : 0;
}

void tnsSync(TnsWindowData* second, const TnsWindowData& first, const TnsConfig& cfg) {
  const float g = second->gain, h = first.gain;
  // Copies only when the gains differ by less than 3 percent of the second's: 2.0 against 2.05
  // passes, against 2.07 does not. Two zero gains fail the strict test, so coefficients that
  // detection left unset are not copied.
  if (0.03f * g > std::fabs(g - h)) {
    second->active = first.active;
    for (int i = 0; i < cfg.maxOrder; ++i) second->coef[i] = first.coef[i];
  }
}

void tnsEncode(TnsInfo* info, TnsWindowData* data, int bandCount, const TnsConfig& cfg, int lowpassLine,
               float* spectrum, int window, int windowSequence) {
  const bool isLong = windowSequence != kEightShort;
  if (!data->active) {
    info->nFilt[window] = 0;
    return;
  }
  int index[kMaxTnsOrder];
  int order = 0;
  for (int i = 0; i < cfg.maxOrder; ++i) {
    index[i] = tnsQuantizeCoefficient(data->coef[i], cfg.coefRes);
    // The filter must run on the values a decoder rebuilds from the indices, so the exact
    // coefficients are overwritten.
    data->coef[i] = tnsDequantizeCoefficient(index[i], cfg.coefRes);
    if (std::fabs(data->coef[i]) > 0.1f) order = i + 1;
  }
  if (isLong)
    for (int w = 1; w < kWindows; ++w) info->nFilt[w] = 0;
  info->nFilt[window] = 1;
  info->coefRes[window] = static_cast<uint8_t>(cfg.coefRes);
  info->length[window] = bandCount - cfg.startBand;
  info->order[window] = order;
  // Short windows own five slots each in coef, so their order must not exceed 5.
  const int base = isLong ? 0 : 5 * window;
  for (int i = 0; i < order; ++i) info->coef[base + i] = index[i];
  int stop = cfg.stopLine;
  if (isLong && lowpassLine < stop) stop = lowpassLine;
  if (stop > cfg.startLine) latticeAnalysisFilter(spectrum + cfg.startLine, stop - cfg.startLine, data->coef, order);
}

}  // namespace aacenc

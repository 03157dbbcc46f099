// Transient detection and the SBR time/frequency grid (frame classes FIXFIX, FIXVAR, VARFIX and
// VARVAR of ISO/IEC 14496-3 4.6.18.3.3).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sbr/sbr.h"

namespace aacenc {

// ---- Transient detector ------------------------------------------------------------------------

void transientDetectorOpen(TransientDetector* d, int sbrRate, int refBitRateTimesChannels, int bitRate,
                           int transientThreshold) {
  *d = TransientDetector{};
  d->transientThreshold = static_cast<float>(transientThreshold);
  // The lower bound keeps the division below finite at very high rates, where the difference would
  // reach zero or less.
  const float g = std::max(0.0001f, 2048.0f / static_cast<float>(sbrRate) - 0.01f);
  // A bit rate below the reference raises the split threshold, so fewer frames pay for a second
  // envelope. A bit rate of 0 leaves it unscaled.
  const float factor = bitRate > 0 ? static_cast<float>(refBitRateTimesChannels) / static_cast<float>(bitRate) : 1.0f;
  d->splitThreshold = 0.000075f / (g * g) * factor;
}

void transientDetect(TransientDetector* d, const float* const rows[32], TransientInfo* info) {
  // Each subband gets its own threshold: the standard deviation of its energy over the last 24
  // rows, counted as 48 slots, smoothed with the previous threshold. The floor keeps quiet
  // subbands from reporting tiny changes and keeps the divisor below positive.
  for (int k = 0; k < kQmfBands; ++k) {
    float mean = 0;
    for (int r = 8; r < 32; ++r) mean += 2 * rows[r][k];
    mean /= 48;
    float spread = 0;
    for (int r = 8; r < 32; ++r) spread += 2 * (mean - rows[r][k]) * (mean - rows[r][k]);
    spread = std::sqrt(spread / 47);
    d->thresholds[k] = std::max(128000.0f, 0.66f * d->thresholds[k] + 0.34f * spread);
  }
  // The window advances by one frame of 32 slots. The regions overlap, hence memmove, and the new
  // part must be zeroed because the loop below adds to it.
  std::memmove(d->measure, d->measure + 32, sizeof(float) * 48);
  std::memset(d->measure + 48, 0, sizeof(float) * 48);
  // 44 is the last usable start, since (44 + 19) / 2 = 31 is the last row.
  for (int i = 0; i <= 44; ++i) {
    float sum = 0;
    for (int k = 0; k < kQmfBands; ++k) {
      auto e = [&](int row) { return rows[row][k]; };
      // Three energy differences around the slot, each spanning wider than the one before. Only
      // rises can pass the positive threshold, so decays are ignored.
      const float f1 = e((i + 17) / 2) - e((i + 15) / 2);
      const float f2 = f1 + e((i + 18) / 2) - e((i + 14) / 2);
      const float f3 = f2 + e((i + 19) / 2) - e((i + 13) / 2);
      const float thr = d->thresholds[k];
      for (float f : {f1, f2, f3})
        if (f >= thr) sum += f / thr - 1;
    }
    d->measure[48 + i] += sum;
  }
  info->flag = 0;
  info->position = 0;
  const float limit = d->transientThreshold / 64;
  // A transient is the first slot where the measure was above the limit and then falls by more
  // than a tenth. The scan starts in values kept from the previous call, so a peak near the frame
  // border is not missed. Position is in rows, 0..15: n = 51 gives 5.
  for (int n = 40; n < 72; ++n)
    if (d->measure[n - 1] > limit && 0.9f * d->measure[n - 1] > d->measure[n]) {
      info->flag = 1;
      info->position = (n - 40) / 2;
      return;
    }
}

void transientSplitTest(TransientDetector* d, const float* const rows[32], const SbrFreqTables& t,
                        TransientInfo* info) {
  // Starting from 1 keeps total above zero for silence.
  float low = 1;
  for (int r = 8; r < 24; ++r)
    for (int k = 0; k < t.k0; ++k) low += 2 * rows[r][k];
  float e[kSbrSlots][64];
  float high = 1;
  for (int b = 0; b < t.numHigh; ++b)
    for (int r = 0; r < kSbrSlots; ++r) {
      float sum = 0;
      for (int k = t.high[b]; k < t.high[b + 1]; ++k) sum += rows[r][k];
      e[r][b] = 2 * sum;
      high += e[r][b];
    }
  // The low band energy is averaged with that of the previous call, so this has to run in frame
  // order.
  const float total = (d->previousLowEnergy + low) * 0.5f + high;
  float measure = 0;
  for (int b = 0; b < t.numHigh; ++b) {
    // The large start values hold the ratio near 1 in weak bands, so noise there does not trigger
    // a split, and keep the logarithm defined.
    float c1 = 8000000, c2 = 8000000;
    for (int r = 0; r < 8; ++r) c1 += e[r][b];
    for (int r = 8; r < 16; ++r) c2 += e[r][b];
    // The level change between the two halves of the frame, weighted by the square root of the
    // band's share of the total energy. Rises and falls count alike.
    measure += std::fabs(std::log(c2 / c1)) * std::sqrt((c1 + c2) / total);
  }
  // This reuses position as the split flag that frameGridGenerate reads when no transient is
  // flagged. Running it on a frame with a transient would overwrite the transient's position.
  info->position = measure > d->splitThreshold ? 1 : 0;
  d->previousLowEnergy = low;
}

// ---- Frame grid -------------------------------------------------------------------------------

void frameGridOpen(FrameGridGenerator* g, int allowSpread, int staticEnvelopes, int staticOnly, int fixFreqRes) {
  *g = FrameGridGenerator{};
  g->allowSpread = allowSpread;
  g->staticEnvelopes = staticEnvelopes;
  g->staticOnly = staticOnly;
  g->fixFreqRes = fixFreqRes;
}

namespace {

struct BorderList {
  int border[12];
  int res[12];  // resolution of the envelope that starts at the border
  int n = 0;
  void push(int b, int r) {
    if (n < 12) {
      border[n] = b;
      res[n] = r;
      ++n;
    }
  }
};

// Segment filling: the number of segments i and their length for a span of `length` slots.
void fillSegments(int length, int maxSegment, int* count, int* segment) {
  int i = 1, seg = 0, rest = length;
  // Segments are added until at most 12 slots remain, and that rest becomes the envelope next to
  // them. Length 19 with a maximum of 8 gives one segment of 8 and a rest of 11; a length up to 12
  // gives none.
  while (rest > 12) {
    ++i;
    seg = std::min(maxSegment, 2 * static_cast<int>((length / i - 2) * 0.5) + 2);
    rest = length - (i - 1) * seg;
    if (seg <= 0) break;
  }
  *count = i - 1;
  *segment = seg;
}

// Template at the transient and the tail after it, appended to list.
void appendTemplateAndTail(BorderList* list, int position) {
  // Two short envelopes of 2 and 4 slots at low resolution follow the transient, then high
  // resolution resumes. Position 5 gives borders 9, 11, 15 and, from the fill, 19 and 23, the
  // latter two in the next frame's range.
  const int t = position + 4;
  list->push(t, 0);
  list->push(t + 2, 0);
  list->push(t + 6, 1);
  const int maxFill = position <= 3 ? 6 : position <= 5 ? 4 : 8;
  int count, seg;
  const int last = t + 6;
  fillSegments(32 - last, maxFill, &count, &seg);
  for (int j = 1; j <= count; ++j) list->push(last + j * seg, 1);
}

// Class fields from the border list for FIXVAR and VARVAR: start, end = first border above 15,
// numLeft relative borders counted from the start.
void variableFields(FrameGridGenerator* g, const BorderList& list, int frameClass, int numLeft, int transientBorder) {
  SbrGridFields& f = g->fields;
  f = SbrGridFields{};
  f.frameClass = frameClass;
  int endIndex = 0;
  while (endIndex < list.n - 1 && list.border[endIndex] <= 15) ++endIndex;
  f.start = list.border[0];
  f.end = list.border[endIndex];
  const int inner = endIndex - 1;
  // Each side can carry at most three relative borders, and FIXVAR has none on the left.
  numLeft = frameClass == kFixVar ? 0 : std::max(0, std::min({numLeft, inner, 3}));
  int numRight = std::min(inner - numLeft, 3);
  // A decoder takes at most five envelopes; borders in the middle merge first.
  while (numLeft + numRight + 1 > kMaxEnvelopes) {
    if (numLeft > 0)
      --numLeft;
    else
      --numRight;
  }
  // The borders kept, in order.
  int kept[kMaxEnvelopes + 1], keptRes[kMaxEnvelopes + 1], n = 0;
  // Borders near the start and near the end survive. One dropped in between merges its envelope
  // into the preceding one, which keeps its own resolution.
  for (int i = 0; i <= numLeft; ++i, ++n) {
    kept[n] = list.border[i];
    keptRes[n] = list.res[i];
  }
  for (int i = endIndex - numRight; i <= endIndex; ++i, ++n) {
    kept[n] = list.border[i];
    keptRes[n] = list.res[i];
  }
  f.numRelLeft = numLeft;
  f.numRelRight = numRight;
  for (int i = 0; i < numLeft; ++i) f.relLeft[i] = kept[i + 1] - kept[i];
  // Right-hand distances count back from the end. Borders 0, 9, 11, 15, 19 give 4, 4, 2, and the
  // first envelope takes what is left.
  for (int i = 0; i < numRight; ++i) f.relRight[i] = kept[n - 1 - i] - kept[n - 2 - i];
  f.nEnv = n - 1;
  for (int e = 0; e < f.nEnv; ++e) f.freqRes[e] = keptRes[e];
  f.pointer = 0;
  for (int i = 0; i < n; ++i)
    if (kept[i] == transientBorder) f.pointer = n - i;
  // Borders from the end onward belong to the next frame.
  g->numCarried = 0;
  g->carriedTransient = -4711;
  int templ = 0;
  // The end border is carried too, as it is where the next frame starts. Subtracting 16 moves the
  // borders to that frame's time base: 19 and 23 become 3 and 7.
  for (int i = endIndex; i < list.n && g->numCarried < 10; ++i) {
    const int b = list.border[i];
    if (b == transientBorder) g->carriedTransient = g->numCarried;
    if (b == transientBorder || b == transientBorder + 2 || b == transientBorder + 6) ++templ;
    g->carried[g->numCarried] = b - 16;
    g->carriedRes[g->numCarried] = list.res[i];
    ++g->numCarried;
  }
  // Carried borders that are not part of the transient template are mere fill, which the next
  // frame may replace if it has a transient of its own.
  g->carriedTailFill = g->numCarried - templ;
}

}  // namespace

void frameGridGenerate(FrameGridGenerator* g, const TransientInfo& tran) {
  SbrGridFields& f = g->fields;
  if (g->staticOnly) {
    f = SbrGridFields{};
    f.frameClass = kFixFix;
    f.nEnv = g->staticEnvelopes;
    for (int e = 0; e < f.nEnv; ++e) f.freqRes[e] = g->fixFreqRes;
    g->previousClass = kFixFix;
    frameInfoFromFields(f, &g->info);
    return;
  }
  // A frame that ended on a variable border fixes the start of this one, so the class follows from
  // both the previous class and the current transient. Calls must therefore come once per frame
  // and in order.
  const bool previousVariableEnd = g->previousClass == kFixVar || g->previousClass == kVarVar;
  int newClass;
  if (!previousVariableEnd)
    newClass = tran.flag ? kFixVar : kFixFix;
  else
    newClass = tran.flag ? kVarVar : kVarFix;

  if (newClass == kFixFix) {
    f = SbrGridFields{};
    f.frameClass = kFixFix;
    f.nEnv = tran.position ? 2 : 1;
    for (int e = 0; e < f.nEnv; ++e) f.freqRes[e] = g->fixFreqRes;
    g->numCarried = 0;
  } else if (newClass == kVarFix) {
    f = SbrGridFields{};
    f.frameClass = kVarFix;
    f.start = g->numCarried > 0 ? g->carried[0] : 0;
    f.end = 16;
    // Four borders mean a start and three relative distances, the most that fit. Borders at or
    // past 16 are dropped because the frame ends there.
    int n = std::min(g->numCarried, 4);
    while (n > 1 && g->carried[n - 1] >= 16) --n;
    f.numRelLeft = std::max(0, n - 1);
    for (int i = 0; i < f.numRelLeft; ++i) f.relLeft[i] = g->carried[i + 1] - g->carried[i];
    f.nEnv = f.numRelLeft + 1;
    for (int e = 0; e < f.nEnv; ++e) f.freqRes[e] = g->numCarried > 0 ? g->carriedRes[e] : 1;
    // Here the pointer counts from the start, and 0 means that no transient was carried over.
    f.pointer = g->carriedTransient >= 0 && g->carriedTransient < f.nEnv ? g->carriedTransient + 1 : 0;
    g->numCarried = 0;
  } else {
    const int t = tran.position + 4;
    BorderList list;
    int numLeft = 0;
    if (newClass == kFixVar) {
      list.push(0, 1);
      int count, seg;
      fillSegments(t, 8, &count, &seg);
      for (int j = count; j >= 1; --j) list.push(t - j * seg, 1);
    } else {
      // Fill from the previous frame gives way to this frame's own transient, unless there is
      // nothing but fill.
      int keep = g->numCarried - g->carriedTailFill;
      if (keep <= 0) keep = g->numCarried;
      int kept = 0;
      while (kept < keep && g->carried[kept] < t) ++kept;
      if (kept == 0) kept = 1;  // the start border always stays
      bool dropFirstTemplate = false;
      const int gap = t - g->carried[kept - 1];
      // A border closer than 4 slots before the transient would make a needlessly short envelope,
      // so it goes. The start border cannot go, so the template loses its first border instead.
      // Carried borders 0, 2, 6 with t = 8 keep only 0 and 2.
      if (gap < 4) {
        if (kept > 1)
          --kept;
        else
          dropFirstTemplate = true;
      }
      for (int i = 0; i < kept; ++i) list.push(g->carried[i], g->carriedRes[i]);
      const int span = t - g->carried[kept - 1];
      if (span > 12) {
        int count, seg;
        fillSegments(span, 8, &count, &seg);
        for (int j = count; j >= 1; --j) list.push(t - j * seg, 1);
      }
      numLeft = kept - 1;
      BorderList tail;
      appendTemplateAndTail(&tail, tran.position);
      for (int i = dropFirstTemplate ? 1 : 0; i < tail.n; ++i)
        if (tail.border[i] > list.border[list.n - 1]) list.push(tail.border[i], tail.res[i]);
      variableFields(g, list, kVarVar, numLeft, t);
      g->previousClass = newClass;
      frameInfoFromFields(f, &g->info);
      return;
    }
    BorderList tail;
    appendTemplateAndTail(&tail, tran.position);
    for (int i = 0; i < tail.n; ++i)
      if (tail.border[i] > list.border[list.n - 1]) list.push(tail.border[i], tail.res[i]);
    variableFields(g, list, kFixVar, numLeft, t);
  }
  g->previousClass = newClass;
  // The borders are rebuilt from the coded fields and not taken from the list, so the energies are
  // measured on the same grid that the fields describe.
  frameInfoFromFields(f, &g->info);
}

void frameInfoFromFields(const SbrGridFields& f, SbrFrameInfo* info) {
  *info = SbrFrameInfo{};
  const int n = f.nEnv;
  info->nEnv = n;
  for (int e = 0; e < n; ++e) info->freqRes[e] = f.freqRes[e];
  int middle;
  switch (f.frameClass) {
    case kFixFix:
      for (int e = 0; e <= n; ++e) info->borders[e] = 16 * e / n;
      info->transientEnv = -1;
      middle = n / 2;
      break;
    case kVarFix:
      info->borders[0] = f.start;
      for (int i = 0; i < f.numRelLeft; ++i) info->borders[i + 1] = info->borders[i] + f.relLeft[i];
      info->borders[n] = 16;
      info->transientEnv = f.pointer > 1 ? f.pointer - 1 : -1;
      middle = f.pointer == 0 ? 1 : f.pointer == 1 ? n - 1 : f.pointer - 1;
      break;
    default:  // FIXVAR, VARVAR
      info->borders[0] = f.start;
      for (int i = 0; i < f.numRelLeft; ++i) info->borders[i + 1] = info->borders[i] + f.relLeft[i];
      info->borders[n] = f.end;
      // These run backwards from the end border, which therefore has to be set first.
      for (int i = 0; i < f.numRelRight; ++i) info->borders[n - 1 - i] = info->borders[n - i] - f.relRight[i];
      info->transientEnv = f.pointer > 0 ? n + 1 - f.pointer : -1;
      middle = f.pointer > 1 ? n + 1 - f.pointer : n - 1;
      break;
  }
  if (n == 1) {
    info->nNoise = 1;
    info->noiseBorders[0] = info->borders[0];
    info->noiseBorders[1] = info->borders[1];
  } else {
    info->nNoise = 2;
    info->noiseBorders[0] = info->borders[0];
    // The second noise floor starts at the transient where there is one. Clamping to 1..n - 1
    // picks an inner border, so neither noise interval is empty.
    info->noiseBorders[1] = info->borders[std::max(1, std::min(n - 1, middle))];
    info->noiseBorders[2] = info->borders[n];
  }
}

}  // namespace aacenc

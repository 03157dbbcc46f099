// SBR frequency band tables, derived exactly as a decoder derives them (ISO/IEC 14496-3 4.6.18.3.2).
#include <cmath>

#include "sbr/sbr.h"
#include "sbr/sbr_tables.h"

namespace aacenc {
namespace {

// Halves round up, also for negative values, unlike std::round.
int nearestInt(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// Shell sort with the gap sequence 1, 4, 13, 40, ...
void shellSort(int* v, int n) {
  // The gap shrinks 13, 4, 1 and the last pass with gap 1 is a plain insertion sort, which
  // guarantees the order; the earlier passes only shorten the moves.
  int gap = 1;
  while (gap < n / 3) gap = 3 * gap + 1;
  for (; gap > 0; gap /= 3)
    for (int i = gap; i < n; ++i) {
      const int x = v[i];
      int j = i;
      for (; j >= gap && v[j - gap] > x; j -= gap) v[j] = v[j - gap];
      v[j] = x;
    }
}

int startMin(int sbrRate) {
  switch (sbrRate) {
    case 16000:
      return 24;
    case 22050:
      return 17;
    case 24000:
    case 32000:
      return 16;
    case 44100:
      return 12;
    case 48000:
      return 11;
    default:
      // The -1 for an unsupported rate travels through sbrStartBand and makes sbrFreqTablesBuild
      // fail.
      return -1;
  }
}

// The 14 entries of the bs_stop_freq table for the SBR rate; false for a rate without one.
bool stopTable(int sbrRate, int* table) {
  static const int k32[14] = {32, 34, 36, 38, 40, 42, 44, 46, 49, 52, 55, 58, 61, 64};
  static const int k44[14] = {23, 25, 27, 29, 32, 34, 37, 40, 43, 47, 51, 55, 59, 64};
  static const int k48[14] = {21, 23, 25, 27, 30, 32, 35, 38, 42, 45, 49, 54, 59, 64};
  const int* fixed = sbrRate == 32000 ? k32 : sbrRate == 44100 ? k44 : sbrRate == 48000 ? k48 : nullptr;
  if (fixed) {
    for (int j = 0; j < 14; ++j) table[j] = fixed[j];
    return true;
  }
  const int stopMin = sbrRate == 16000 ? 48 : sbrRate == 22050 ? 34 : sbrRate == 24000 ? 32 : 0;
  if (stopMin == 0) return false;
  // The other rates get 14 edges in geometric steps from stopMin to 64. At 24000 the list starts
  // at 32, and the next entry is 32 * 2^(1/13) = 33.75, rounded to 34.
  for (int j = 0; j < 14; ++j) table[j] = nearestInt(stopMin * std::pow(64.0 / stopMin, j / 13.0));
  return true;
}

// Widths of numBands bands spaced geometrically from a to b, sorted ascending.
void geometricWidths(int a, int b, int numBands, int* widths) {
  int previous = a;
  for (int i = 1; i <= numBands; ++i) {
    // Widths are differences of rounded edges, so they add up to b - a whatever the rounding does.
    // From 8 to 16 in 4 bands the edges 8, 10, 11, 13, 16 give 2, 1, 2, 3, sorted to 1, 2, 2, 3.
    const int next = nearestInt(a * std::pow(static_cast<double>(b) / a, static_cast<double>(i) / numBands));
    widths[i - 1] = next - previous;
    previous = next;
  }
  shellSort(widths, numBands);
}

bool masterTable(SbrFreqTables* t, int freqScale, int alterScale) {
  const int k0 = t->k0, k2 = t->k2;
  int widths[64];
  int count = 0;
  if (freqScale == 0) {
    const int step = alterScale ? 2 : 1;
    // The count is always even. For a span of 22 with step 2 it is 12, which covers 24 subbands
    // and leaves a remainder of -2.
    count = step == 1 ? 2 * ((k2 - k0) / 2) : 2 * (((k2 - k0) / 2 + 1) / 2);
    if (count < 1 || count > 64) return false;
    for (int i = 0; i < count; ++i) widths[i] = step;
    int remainder = k2 - k0 - count * step;
    // Missing subbands widen bands from the top down, surplus ones narrow bands from the bottom
    // up, so the widths stay ascending. The remainder of -2 above turns the first two widths into
    // 1.
    for (int k = remainder > 0 ? count - 1 : 0; remainder != 0; k += remainder > 0 ? -1 : 1) {
      widths[k] += remainder > 0 ? 1 : -1;
      remainder += remainder > 0 ? -1 : 1;
    }
  } else {
    const int bands = freqScale == 1 ? 12 : freqScale == 2 ? 10 : 8;
    const double warp = alterScale ? 1.3 : 1.0;
    // A range of at least 2.25 times k0 is split one octave above k0, and the upper region gets
    // wider bands when alterScale is set. With k0 = 16, k2 = 40, freqScale 2 and alterScale 1, k1
    // is 32 and the regions get 10 and 2 bands.
    const bool twoRegions = 4 * k2 >= 9 * k0;
    const int k1 = twoRegions ? 2 * k0 : k2;
    const int n0 = 2 * nearestInt(bands * std::log2(static_cast<double>(k1) / k0) / 2.0);
    if (n0 < 1 || n0 > 64) return false;
    geometricWidths(k0, k1, n0, widths);
    // The widths are sorted, so testing the first one covers them all. Rounding can produce a zero
    // width when there are more bands than subbands.
    if (widths[0] <= 0) return false;
    count = n0;
    if (twoRegions) {
      const int n1 = 2 * nearestInt(bands * std::log2(static_cast<double>(k2) / k1) / (2.0 * warp));
      if (n1 < 1 || n0 + n1 > 64) return false;
      int* w1 = widths + n0;
      geometricWidths(k1, k2, n1, w1);
      // Widths must not shrink across the region border. Subbands move from the widest upper band
      // to the narrowest, at most half their difference, which keeps the sum and thus k2
      // unchanged; the order then needs restoring.
      if (w1[0] < widths[n0 - 1]) {
        const int change = std::min(widths[n0 - 1] - w1[0], (w1[n1 - 1] - w1[0]) / 2);
        w1[0] += change;
        w1[n1 - 1] -= change;
        shellSort(w1, n1);
      }
      count += n1;
    }
  }
  if (count < 1) return false;
  t->numMaster = count;
  t->master[0] = static_cast<uint8_t>(k0);
  for (int i = 0; i < count; ++i) {
    if (widths[i] <= 0) return false;
    t->master[i + 1] = static_cast<uint8_t>(t->master[i] + widths[i]);
  }
  return t->master[count] == k2;
}

}  // namespace

int sbrStartBand(int sbrRate, int startFreq) {
  const int base = startMin(sbrRate);
  return base < 0 ? -1 : base + sbrStartOffset(sbrRate, startFreq);
}

int sbrStopBand(int sbrRate, int stopFreq, int k0) {
  if (stopFreq == 14) return std::min(64, 2 * k0);
  if (stopFreq == 15) return std::min(64, 3 * k0);
  int table[14];
  if (!stopTable(sbrRate, table)) return -1;
  // The stop band is the first edge plus the stopFreq smallest steps, not simply table[stopFreq].
  // At 44100 with stopFreq 4 that is 23 + 2 + 2 + 2 + 2 = 31, although table[4] is 32.
  int diffs[13];
  for (int j = 0; j < 13; ++j) diffs[j] = table[j + 1] - table[j];
  shellSort(diffs, 13);
  int k2 = table[0];
  for (int j = 0; j < stopFreq && j < 13; ++j) k2 += diffs[j];
  return std::min(64, k2);
}

int sbrMaxBandSpan(int sbrRate) { return sbrRate <= 32000 ? 48 : sbrRate <= 44100 ? 35 : 32; }

int sbrFreqTablesBuild(SbrFreqTables* t, int sbrRate, bool dualRate, int startFreq, int stopFreq, int freqScale,
                       int alterScale, int noiseBands) {
  *t = SbrFreqTables{};
  // Returns 0 on success and 1 for a combination that has no valid table; t is then only partly
  // filled and must not be used.
  t->k0 = sbrStartBand(sbrRate, startFreq);
  if (t->k0 < 0) return 1;
  t->k2 = sbrStopBand(sbrRate, stopFreq, t->k0);
  if (t->k2 < 0) return 1;
  // With dual rate the core runs at half the SBR rate and reaches subband 32 at most, so a higher
  // start would leave a gap.
  if (dualRate && t->k0 > 32) return 1;
  // k2 equal to k0 passes here and fails in masterTable, where the band count becomes 0.
  if (t->k2 < t->k0 || t->k2 - t->k0 > 64) return 1;
  // Decoders refuse a wider SBR range than this (ISO/IEC 14496-3 4.6.18.3.6).
  if (t->k2 - t->k0 > sbrMaxBandSpan(sbrRate)) return 1;
  if (!masterTable(t, freqScale, alterScale)) return 1;
  // bs_xover_band is 0: the high-resolution table is the master table.
  t->numHigh = t->numMaster;
  for (int i = 0; i <= t->numHigh; ++i) t->high[i] = t->master[i];
  // Low bands pair up high bands. With an odd count the first stays single: 7 high bands give the
  // low edges high[0], high[1], high[3], high[5] and high[7]. highPositions in the delta coder
  // depends on this layout.
  if (t->numHigh % 2 == 0) {
    t->numLow = t->numHigh / 2;
    for (int i = 0; i <= t->numLow; ++i) t->low[i] = t->high[2 * i];
  } else {
    t->numLow = (t->numHigh + 1) / 2;
    t->low[0] = t->high[0];
    for (int i = 1; i <= t->numLow; ++i) t->low[i] = t->high[2 * i - 1];
  }
  int nq = noiseBands == 0
               ? 1
               : std::max(1, static_cast<int>(noiseBands * std::log2(static_cast<double>(t->k2) / t->k0) + 0.5));
  // Decoders accept at most five noise-floor bands.
  if (nq > 5) return 1;
  int index = 0;
  t->noise[0] = t->low[0];
  for (int k = 1; k <= nq; ++k) {
    // Each noise band takes an equal share of the low bands still left, rounded down, so the later
    // ones are larger: 6 low bands over 4 noise bands give 1, 1, 2, 2. The last step divides by 1
    // and takes the rest.
    index += (t->numLow - index) / (nq + 1 - k);
    t->noise[k] = t->low[index];
    // More noise bands than low bands would leave one empty; 2 low bands for 3 noise bands fail
    // here at k = 1.
    if (t->noise[k] <= t->noise[k - 1]) return 1;
  }
  if (index != t->numLow) return 1;
  t->numNoise = nq;
  return 0;
}

}  // namespace aacenc

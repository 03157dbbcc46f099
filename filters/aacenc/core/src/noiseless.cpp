// Noiseless coding: per-band codebook costs, sectioning by greedy merging, scale-factor bits,
// and the Huffman writers for spectral values and scale-factor deltas.
#include <algorithm>
#include <cstdlib>

#include "aac_core.h"
#include "tables.h"

namespace aacenc {
namespace {

// Sums are formed in 64 bits and capped here, so adding up unusable codebooks cannot overflow and
// the result still reads as unusable.
int clipBits(int64_t v) { return v > kInvalidBits ? kInvalidBits : static_cast<int>(v); }

// An escape is n ones, a zero and n + 4 value bits, together 2n + 5: 16 takes 5 bits and 40 takes
// 7.
int escapeBits(int v) {
  if (v < 16) return 0;
  int n = 0;
  while ((v >> (n + 5)) != 0) ++n;  // n = floor(log2 v) - 4
  return 2 * n + 5;
}

// Maps two or four values to a table index by reading them as digits. Signed books shift the
// digits to start at zero, so the pair (-1, 2) gives 9 * 3 + 6 = 33; unsigned books use
// magnitudes. The values have to fit the book, which countBandBits checks before it gets here.
int codebookIndex(int cb, const int16_t* v) {
  switch (kSpectrumCodebooks[cb].dimension == 4 ? (kSpectrumCodebooks[cb].unsignedValues ? 2 : 1)
                                                : (kSpectrumCodebooks[cb].unsignedValues ? 4 : 3)) {
    case 1:
      return 27 * (v[0] + 1) + 9 * (v[1] + 1) + 3 * (v[2] + 1) + (v[3] + 1);
    case 2:
      return 27 * std::abs(v[0]) + 9 * std::abs(v[1]) + 3 * std::abs(v[2]) + std::abs(v[3]);
    case 3:
      return 9 * (v[0] + 4) + (v[1] + 4);
    default: {
      const int mod = kSpectrumCodebooks[cb].largest + 1;
      return mod * std::min(std::abs(v[0]), 16) + std::min(std::abs(v[1]), 16);
    }
  }
}

// A run of neighbouring bands that share one codebook. The counts array holds what the whole run
// would cost in each of the 12 codebooks, so two runs can be priced together without reading the
// lines again.
struct WorkSection {
  int codebook;  // of the run while runs are joined
  int first;
  int count;
  int bits;
  int counts[12];
};

// The comparison is strict, so the lower codebook number wins a tie.
int bestCodebook(const int* counts) {
  int best = 0;
  for (int cb = 1; cb < 12; ++cb)
    if (counts[cb] < counts[best]) best = cb;
  return best;
}

// Bits saved by joining two runs. With totals of 30 and 25, a joint side cost of 9 and 42 bits in
// the best common codebook, the gain is 4. A codebook that either run cannot use stays capped at
// kInvalidBits.
int mergeGain(const WorkSection& a, const WorkSection& b, const int* cost) {
  int merged = kInvalidBits;
  for (int cb = 0; cb < 12; ++cb) merged = std::min(merged, clipBits(int64_t{a.counts[cb]} + b.counts[cb]));
  return a.bits + b.bits - cost[a.count + b.count] - merged;
}

void chooseGroupSections(const int* cost, int groupStart, int maxBand, const int16_t* quant, const uint16_t* bandMax,
                         const int* offsets, SectionTable* table) {
  WorkSection sec[kMaxLongBands];
  int n = 0;
  // One section per band, then runs of equal codebooks joined.
  for (int b = 0; b < maxBand; ++b) {
    const int k = groupStart + b;
    int counts[12];
    countBandBits(quant + offsets[k], offsets[k + 1] - offsets[k], bandMax[k], counts);
    const int cb = bestCodebook(counts);
    if (n > 0 && sec[n - 1].codebook == cb) {
      WorkSection& s = sec[n - 1];
      s.bits += counts[cb];
      for (int c = 0; c < 12; ++c) s.counts[c] = clipBits(int64_t{s.counts[c]} + counts[c]);
      ++s.count;
    } else {
      WorkSection& s = sec[n++];
      s.codebook = cb;
      s.first = b;
      s.count = 1;
      s.bits = counts[cb];
      for (int c = 0; c < 12; ++c) s.counts[c] = counts[c];
    }
  }
  // Until here bits held only Huffman bits. The side cost depends on the final run length, so it
  // is added once the runs are complete, and mergeGain relies on it being included.
  for (int i = 0; i < n; ++i) sec[i].bits = clipBits(int64_t{sec[i].bits} + cost[sec[i].count]);

  int gain[kMaxLongBands];
  for (int i = 0; i + 1 < n; ++i) gain[i] = mergeGain(sec[i], sec[i + 1], cost);
  while (n > 1) {
    int best = 0;
    for (int i = 1; i + 1 < n; ++i)
      if (gain[i] > gain[best]) best = i;
    // Each round takes the best join, and merging stops when none saves at least one bit.
    if (gain[best] < 1) break;
    WorkSection& a = sec[best];
    const WorkSection& b = sec[best + 1];
    // Subtracting the gain leaves the cost of the joined run, its side information included.
    a.bits = a.bits + b.bits - gain[best];
    a.count += b.count;
    for (int c = 0; c < 12; ++c) a.counts[c] = clipBits(int64_t{a.counts[c]} + b.counts[c]);
    for (int i = best + 1; i + 1 < n; ++i) {
      sec[i] = sec[i + 1];
      gain[i] = gain[i + 1];
    }
    --n;
    // Only the gains on both sides of the joined run have changed; the others were just moved down
    // with their sections.
    if (best > 0) gain[best - 1] = mergeGain(sec[best - 1], sec[best], cost);
    if (best + 1 < n) gain[best] = mergeGain(sec[best], sec[best + 1], cost);
  }
  for (int i = 0; i < n; ++i) {
    SectionEntry& e = table->sections[table->sectionCount++];
    // Joining does not update the codebook field, so the choice is made anew from the summed
    // counts.
    e.codebook = bestCodebook(sec[i].counts);
    e.firstBand = sec[i].first + groupStart;
    e.bandCount = sec[i].count;
    e.bits = sec[i].bits;
    table->huffmanBits += sec[i].bits - cost[sec[i].count];
    table->sideInfoBits += cost[sec[i].count];
  }
}

// Sections with codebook 0 carry no scale factors. In the others each band costs a code for the
// difference from the last band with non-zero lines: offsets 60 then 58 give 2. An all-zero band
// inside such a section costs a zero difference and leaves the reference alone.
void countScalefactorBits(SectionTable* table, const int16_t* scaleOffset, const uint16_t* bandMax) {
  table->scalefactorBits = 0;
  table->firstScalefactorBand = 0;
  int i = 0;
  while (i < table->sectionCount && table->sections[i].codebook == 0) ++i;
  if (i == table->sectionCount) return;
  table->firstScalefactorBand = table->sections[i].firstBand;
  int previous = scaleOffset[table->firstScalefactorBand];
  for (; i < table->sectionCount; ++i) {
    const SectionEntry& e = table->sections[i];
    if (e.codebook == 0) continue;
    for (int k = e.firstBand; k < e.firstBand + e.bandCount; ++k) {
      int delta = 0;
      if (bandMax[k] != 0) {
        delta = previous - scaleOffset[k];
        previous = scaleOffset[k];
      }
      table->scalefactorBits += scalefactorCodeLength(delta);
    }
  }
}

}  // namespace

// Prices one band in each codebook, with kInvalidBits where a value does not fit. Codebook 0 is
// usable only for an all-zero band. The count must be a multiple of 4, since lines are read in
// groups of 2 or 4.
void countBandBits(const int16_t* lines, int count, int maxValue, int* bits) {
  bits[0] = maxValue == 0 ? 0 : kInvalidBits;
  // Larger values are coded as 16 plus an escape, so 16 is the most a codebook must be able to
  // hold.
  const int m = std::min(maxValue, 16);
  for (int cb = 1; cb < 12; ++cb) {
    const SpectrumCodebook& book = kSpectrumCodebooks[cb];
    if (book.largest < m) {
      bits[cb] = kInvalidBits;
      continue;
    }
    int sum = 0;
    for (int i = 0; i < count; i += book.dimension) {
      sum += book.lengths[codebookIndex(cb, lines + i)];
      if (book.unsignedValues)
        for (int j = 0; j < book.dimension; ++j) {
          const int a = std::abs(lines[i + j]);
          // Unsigned books store magnitudes, so each non-zero value costs a sign bit.
          if (a != 0) ++sum;
          if (cb == 11) sum += escapeBits(a);
        }
    }
    bits[cb] = sum;
  }
}

int scalefactorCodeLength(int delta) {
  if (delta < -60 || delta > 60) return kInvalidBits;
  return kScalefactorLengths[delta + 60];
}

// Returns 1 and writes nothing when the delta is outside -60 to 60, the same range that
// scalefactorCodeLength prices.
int writeScalefactorDelta(int delta, BitBuffer* bb) {
  if (delta < -60 || delta > 60) return 1;
  bitBufferWriteBits(bb, kScalefactorCodes[delta + 60], kScalefactorLengths[delta + 60]);
  return 0;
}

void writeSpectralValues(const int16_t* lines, int count, int codebook, BitBuffer* bb) {
  if (codebook <= 0 || codebook > 11) return;
  const SpectrumCodebook& book = kSpectrumCodebooks[codebook];
  for (int i = 0; i < count; i += book.dimension) {
    const int index = codebookIndex(codebook, lines + i);
    uint32_t code = book.codes[index];
    int length = book.lengths[index];
    if (book.unsignedValues) {
      for (int j = 0; j < book.dimension; ++j)
        if (lines[i + j] != 0) {
          // Signs follow the codeword in line order, with 1 for negative and nothing for a zero.
          code = (code << 1) | (lines[i + j] < 0 ? 1u : 0u);
          ++length;
        }
    }
    bitBufferWriteBits(bb, code, length);
    // Escapes come after the codeword and both signs. For 40, n is 1: a one, a zero, then 40 - 32
    // = 8 in five bits, which matches the 7 bits from escapeBits.
    if (codebook == 11) {
      for (int j = 0; j < 2; ++j) {
        const int a = std::abs(lines[i + j]);
        if (a < 16) continue;
        int n = 0;
        while ((a >> (n + 5)) != 0) ++n;
        bitBufferWriteBits(bb, (1u << n) - 1u, n);  // n ones
        bitBufferWriteBits(bb, 0, 1);               // the prefix ends
        bitBufferWriteBits(bb, static_cast<uint32_t>(a - (1 << (n + 4))), n + 4);
      }
    }
  }
}

// Chooses the sections of each group and returns side, Huffman and scale-factor bits together,
// leaving the plan in the table. Bands from maxBandPerGroup up are not coded. When that value is
// positive, bandsPerGroup must be too, or the loop over the groups would not advance.
int countChannelBits(const int16_t* quant, const uint16_t* bandMax, const int16_t* scaleOffset, int windowSequence,
                     int bandCount, int maxBandPerGroup, int bandsPerGroup, const int* bandOffsets, SectionTable* table,
                     const AacWorkArea* work) {
  table->windowSequence = windowSequence;
  table->bandCount = bandCount;
  table->bandsPerGroup = bandsPerGroup;
  table->groupCount = bandsPerGroup > 0 ? bandCount / bandsPerGroup : 0;
  table->maxBandPerGroup = maxBandPerGroup;
  table->sectionCount = 0;
  table->sideInfoBits = table->huffmanBits = 0;
  const int* cost = windowSequence == kEightShort ? work->sectionCostShort : work->sectionCostLong;
  if (maxBandPerGroup > 0)
    for (int gs = 0; gs < bandCount; gs += bandsPerGroup)
      chooseGroupSections(cost, gs, maxBandPerGroup, quant, bandMax, bandOffsets, table);
  countScalefactorBits(table, scaleOffset, bandMax);
  return table->sideInfoBits + table->huffmanBits + table->scalefactorBits;
}

}  // namespace aacenc

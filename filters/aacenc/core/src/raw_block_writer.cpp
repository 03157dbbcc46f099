// Writes one raw_data_block of ISO/IEC 14496-3 subpart 4: the audio element (SCE or CPE),
// fill elements for the extension payload and spare bits, ID_END and byte alignment.
#include "aac_core.h"

namespace aacenc {
namespace {

enum ElementId { kIdSce = 0, kIdCpe = 1, kIdFil = 6, kIdEnd = 7 };

void put(BitBuffer* bb, uint32_t value, int bits) { bitBufferWriteBits(bb, value, bits); }

// Takes 15 bits for eight short windows (1+2+1+4+7) and 11 otherwise (1+2+1+6+1). staticSideBits
// has these widths inside its constants, e.g. 29 for a long single channel: 7 for the element
// header, 8 for global_gain, 11 here and 3 presence flags. A field changed here must change there
// too.
void writeIcsInfo(BitBuffer* bb, const PsyChannelOutput& p, const ChannelQuantOutput& q) {
  put(bb, 0, 1);  // ics_reserved_bit
  put(bb, static_cast<uint32_t>(p.windowSequence), 2);
  put(bb, static_cast<uint32_t>(q.windowShape), 1);
  if (p.windowSequence == kEightShort) {
    put(bb, static_cast<uint32_t>(q.sectionTable.maxBandPerGroup), 4);
    put(bb, static_cast<uint32_t>(q.groupingMask), 7);
  } else {
    put(bb, static_cast<uint32_t>(q.sectionTable.maxBandPerGroup), 6);
    put(bb, 0, 1);  // predictor_data_present
  }
}

// A section length is a run of escape values closed by a smaller one, so a long-block section of
// 40 bands goes out as 31, 9. A length equal to the escape still needs the closing zero: 31 bands
// become 31, 0, which is why the loop tests >= and the last put is unconditional.
void writeSectionData(BitBuffer* bb, const SectionTable& t) {
  const bool isShort = t.windowSequence == kEightShort;
  const int bits = isShort ? 3 : 5;
  const int escape = isShort ? 7 : 31;
  for (int s = 0; s < t.sectionCount; ++s) {
    put(bb, static_cast<uint32_t>(t.sections[s].codebook), 4);
    int remaining = t.sections[s].bandCount;
    while (remaining >= escape) {
      put(bb, static_cast<uint32_t>(escape), bits);
      remaining -= escape;
    }
    put(bb, static_cast<uint32_t>(remaining), bits);
  }
}

// Codes each band's offset against the last band that had nonzero lines, so offsets 10, 7, 9 give
// deltas 0, 3, -2. The walk mirrors the one in clampChannelForWriting, which keeps the deltas
// within -60..60; the two must visit bands alike.
int writeScalefactorData(BitBuffer* bb, const ChannelQuantOutput& q) {
  const SectionTable& t = q.sectionTable;
  const int start = bitBufferGetBitCount(bb);
  int previous = q.scaleOffset[t.firstScalefactorBand];
  for (int s = 0; s < t.sectionCount; ++s) {
    const SectionEntry& e = t.sections[s];
    if (e.codebook == 0) continue;
    for (int k = e.firstBand; k < e.firstBand + e.bandCount; ++k) {
      // An all-zero band inside a coded section still needs a codeword, so it sends delta 0 and
      // leaves previous alone.
      int delta = 0;
      if (q.bandMax[k] != 0) {
        delta = previous - q.scaleOffset[k];
        previous = q.scaleOffset[k];
      }
      if (writeScalefactorDelta(delta, bb)) return 1;
    }
  }
  return bitBufferGetBitCount(bb) - start;
}

// Past the presence flag, the bits must equal what tnsSideBits counted: 14 per long window with a
// filter (2+1+6+5) or 9 per short one (1+1+4+3), then 2 flags and the coefficients if the order is
// not zero.
void writeTnsData(BitBuffer* bb, const TnsInfo& info, int windowSequence) {
  const bool isShort = windowSequence == kEightShort;
  const int windows = isShort ? 8 : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || info.nFilt[w];
  put(bb, any ? 1 : 0, 1);
  if (!any) return;
  for (int w = 0; w < windows; ++w) {
    put(bb, info.nFilt[w], isShort ? 1 : 2);
    if (!info.nFilt[w]) continue;
    const int res = info.coefRes[w];
    put(bb, res == 4 ? 1 : 0, 1);
    put(bb, static_cast<uint32_t>(info.length[w]), isShort ? 4 : 6);
    put(bb, static_cast<uint32_t>(info.order[w]), isShort ? 3 : 5);
    const int order = info.order[w];
    if (order == 0) continue;
    const int base = isShort ? 5 * w : 0;
    // With 4-bit resolution the range is -4..3. If the coefficients all lie inside it the top bit
    // is redundant and each is sent in 3 bits.
    const int lo = -(1 << (res - 2)), hi = (1 << (res - 2)) - 1;
    bool compress = true;
    for (int i = 0; i < order; ++i)
      if (info.coef[base + i] < lo || info.coef[base + i] > hi) compress = false;
    const int width = compress ? res - 1 : res;
    put(bb, 0, 1);  // direction
    put(bb, compress ? 1 : 0, 1);
    // The mask keeps the low bits of the two's complement value: -3 in 3 bits is written as 5.
    for (int i = 0; i < order; ++i) put(bb, static_cast<uint32_t>(info.coef[base + i]) & ((1u << width) - 1u), width);
  }
}

void writeSpectralData(BitBuffer* bb, const ChannelQuantOutput& q, const PsyChannelOutput& p) {
  const SectionTable& t = q.sectionTable;
  for (int s = 0; s < t.sectionCount; ++s) {
    const SectionEntry& e = t.sections[s];
    for (int k = e.firstBand; k < e.firstBand + e.bandCount; ++k)
      writeSpectralValues(q.quant + p.bandOffsets[k], p.bandOffsets[k + 1] - p.bandOffsets[k], e.codebook, bb);
  }
}

void writeChannelStream(BitBuffer* bb, const ChannelQuantOutput& q, const PsyChannelOutput& p, bool commonWindow) {
  const SectionTable& t = q.sectionTable;
  // The first exponent, biased by 104, is global_gain; scale-factor deltas start from the same
  // band. Gain 40 with offset 10 writes 134. clampChannelForWriting holds the exponent in
  // -104..151, so the sum fits 8 bits.
  put(bb, static_cast<uint32_t>(q.globalGain - q.scaleOffset[t.firstScalefactorBand] + 104) & 0xffu, 8);
  if (!commonWindow) writeIcsInfo(bb, p, q);
  writeSectionData(bb, t);
  writeScalefactorData(bb, q);
  put(bb, 0, 1);  // pulse_data_present
  writeTnsData(bb, p.tnsInfo, p.windowSequence);
  put(bb, 0, 1);  // gain_control_data_present
  writeSpectralData(bb, q, p);
}

// The per-band flags follow only for digest 1, group by group, as staticSideBits counts them.
void writeMsInfo(BitBuffer* bb, const PsyElementOutput& element, const PsyChannelOutput& p,
                 const ChannelQuantOutput& q) {
  put(bb, static_cast<uint32_t>(element.msDigest), 2);
  if (element.msDigest != 1) return;
  for (int gs = 0; gs < p.bandCount; gs += p.bandsPerGroup)
    for (int b = 0; b < q.sectionTable.maxBandPerGroup; ++b) put(bb, element.msMask[gs + b] & 1, 1);
}

}  // namespace

// Spends bits on fill elements until fewer than 7 remain, too few for a header; that remainder is
// not written. With 100 bits, one element of 11 bytes takes 95 and 5 are left over. A null bytes
// pointer gives zero bytes.
void writeFillElements(int bits, BitBuffer* bb, const uint8_t* bytes) {
  while (bits > 6) {
    const int n = (bits - 7) / 8;
    const int count = n < 15 ? n : 15;
    put(bb, kIdFil, 3);
    put(bb, static_cast<uint32_t>(count), 4);
    int payload = count;
    int used = 7 + 8 * count;
    if (count == 15) {
      // Count 15 adds an 8-bit escape, and the payload is 15 + esc - 1 bytes. At 127 bits n is 15,
      // esc 0 and the payload 14 bytes, using exactly 127; the largest element holds 269 bytes.
      const int esc = n < 270 ? n - 15 : 255;
      put(bb, static_cast<uint32_t>(esc), 8);
      payload = esc + 14;
      used = 15 + 8 * payload;
    }
    for (int i = 0; i < payload; ++i) put(bb, bytes ? *bytes++ : 0, 8);
    bits -= used;
  }
}

int writeRawDataBlock(BitBuffer* bb, const ElementInfo& info, const ChannelQuantOutput* qOut,
                      const PsyChannelOutput* psyOut, const PsyElementOutput& element, const ElementQuantOutput& eq,
                      int* bitsAfterElement, const uint8_t* payload) {
  if (info.type != 0 && info.type != 1) return 1;
  const int start = bitBufferGetBitCount(bb);
  if (info.type == 0) {
    put(bb, kIdSce, 3);
    put(bb, static_cast<uint32_t>(info.instanceTag), 4);
    writeChannelStream(bb, qOut[0], psyOut[0], false);
  } else {
    put(bb, kIdCpe, 3);
    put(bb, static_cast<uint32_t>(info.instanceTag), 4);
    put(bb, 1, 1);  // common_window
    writeIcsInfo(bb, psyOut[0], qOut[0]);
    writeMsInfo(bb, element, psyOut[0], qOut[0]);
    writeChannelStream(bb, qOut[0], psyOut[0], true);
    writeChannelStream(bb, qOut[1], psyOut[1], true);
  }
  const int afterElement = bitBufferGetBitCount(bb);
  writeFillElements(eq.totalExtensionBits, bb, payload);
  writeFillElements(eq.totalFillBits, bb, nullptr);
  put(bb, kIdEnd, 3);
  put(bb, 0, (8 - bitBufferGetBitCount(bb) % 8) % 8);
  if (bitsAfterElement) *bitsAfterElement = bitBufferGetBitCount(bb) - afterElement;
  // The result is 0 only if the bits written equal the plan, so the fill totals must be sizes
  // writeFillElements can use up completely and alignBits must match the padding above. A mismatch
  // returns -1 with the block already in the buffer.
  const int planned =
      eq.totalStaticBits + eq.totalDynamicBits + eq.totalExtensionBits + eq.totalFillBits + eq.alignBits;
  return bitBufferGetBitCount(bb) - start == planned ? 0 : -1;
}

}  // namespace aacenc

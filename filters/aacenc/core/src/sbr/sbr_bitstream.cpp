// sbr_header(), sbr_single_channel_element() and sbr_channel_pair_element() of
// ISO/IEC 14496-3 4.4.2.8, written from the values the frame encoder decided.
#include "sbr/sbr_encoder.h"
#include "sbr/sbr_tables.h"

namespace aacenc {

// Serialises the SBR values already decided for a frame into an SbrBits buffer, without quantising
// or choosing anything itself. The two element writers call the helpers in the order a decoder
// parses: the grid comes first, because its envelope and noise counts fix how many direction bits
// and value rows follow. Envelope and noise rows must already hold the output of the delta coder.
// The writers change nothing but the buffer, so the encoder can also run them on a scratch buffer
// just to count bits.
void sbrWriteHeader(SbrBits* b, const SbrHeaderData& h) {
  b->put(static_cast<uint32_t>(h.ampRes), 1);
  b->put(static_cast<uint32_t>(h.startFreq), 4);
  b->put(static_cast<uint32_t>(h.stopFreq), 4);
  b->put(static_cast<uint32_t>(h.xoverBand), 3);
  b->put(0, 2);  // bs_reserved
  b->put(static_cast<uint32_t>(h.extra1), 1);
  b->put(static_cast<uint32_t>(h.extra2), 1);
  // Each optional group follows only when its flag is set. The encoder sets the flag when a value
  // of the group differs from the default that a decoder assumes in its absence.
  if (h.extra1) {
    b->put(static_cast<uint32_t>(h.freqScale), 2);
    b->put(static_cast<uint32_t>(h.alterScale), 1);
    b->put(static_cast<uint32_t>(h.noiseBands), 2);
  }
  if (h.extra2) {
    b->put(static_cast<uint32_t>(h.limiterBands), 2);
    b->put(static_cast<uint32_t>(h.limiterGains), 2);
    b->put(static_cast<uint32_t>(h.interpolFreq), 1);
    b->put(static_cast<uint32_t>(h.smoothingMode), 1);
  }
}

namespace {

// Bits needed to tell v values apart: 1 gives 0, 2 gives 1, 3 and 4 give 2, 5 gives 3.
int ceilLog2(int v) {
  int bits = 0;
  while ((1 << bits) < v) ++bits;
  return bits;
}

// sbr_grid()
void writeGrid(SbrBits* b, const SbrGridFields& f) {
  b->put(static_cast<uint32_t>(f.frameClass), 2);
  switch (f.frameClass) {
    case kFixFix:
      // The envelope count travels as its log2, so it must be 1, 2 or 4; a count of 3 would be
      // written as 2 and read back as 4. A single resolution bit then serves all envelopes.
      b->put(static_cast<uint32_t>(ceilLog2(f.nEnv)), 2);
      b->put(static_cast<uint32_t>(f.freqRes[0]), 1);
      break;
    case kFixVar:
      // Two bits hold the distance past slot 16, so end must lie in 16..19.
      b->put(static_cast<uint32_t>(f.end - 16), 2);
      b->put(static_cast<uint32_t>(f.numRelRight), 2);
      // Relative border distances must be 2, 4, 6 or 8, which map to 0..3; an odd distance would
      // lose its last bit.
      for (int i = 0; i < f.numRelRight; ++i) b->put(static_cast<uint32_t>((f.relRight[i] - 2) / 2), 2);
      // The pointer width grows with the number of borders: two relative borders leave 4 possible
      // values, hence 2 bits.
      b->put(static_cast<uint32_t>(f.pointer), ceilLog2(f.numRelRight + 2));
      for (int e = f.nEnv - 1; e >= 0; --e) b->put(static_cast<uint32_t>(f.freqRes[e]), 1);
      break;
    case kVarFix:
      b->put(static_cast<uint32_t>(f.start), 2);
      b->put(static_cast<uint32_t>(f.numRelLeft), 2);
      for (int i = 0; i < f.numRelLeft; ++i) b->put(static_cast<uint32_t>((f.relLeft[i] - 2) / 2), 2);
      b->put(static_cast<uint32_t>(f.pointer), ceilLog2(f.numRelLeft + 2));
      for (int e = 0; e < f.nEnv; ++e) b->put(static_cast<uint32_t>(f.freqRes[e]), 1);
      break;
    default:
      b->put(static_cast<uint32_t>(f.start), 2);
      b->put(static_cast<uint32_t>(f.end - 16), 2);
      b->put(static_cast<uint32_t>(f.numRelLeft), 2);
      b->put(static_cast<uint32_t>(f.numRelRight), 2);
      for (int i = 0; i < f.numRelLeft; ++i) b->put(static_cast<uint32_t>((f.relLeft[i] - 2) / 2), 2);
      for (int i = 0; i < f.numRelRight; ++i) b->put(static_cast<uint32_t>((f.relRight[i] - 2) / 2), 2);
      b->put(static_cast<uint32_t>(f.pointer), ceilLog2(f.numRelLeft + f.numRelRight + 2));
      for (int e = 0; e < f.nEnv; ++e) b->put(static_cast<uint32_t>(f.freqRes[e]), 1);
      break;
  }
}

// Direction bits (1 = time) for the envelopes, then for the noise rows. The counts come from
// frame, so it must describe the same grid as the fields sent before.
void writeDtdf(SbrBits* b, const SbrChannel& ch) {
  for (int e = 0; e < ch.frame.nEnv; ++e) b->put(static_cast<uint32_t>(ch.envDir[e]), 1);
  for (int q = 0; q < ch.frame.nNoise; ++q) b->put(static_cast<uint32_t>(ch.noiseDir[q]), 1);
}

void writeInvf(SbrBits* b, const SbrChannel& ch) {
  for (int q = 0; q < ch.noise.numNoise; ++q) b->put(static_cast<uint32_t>(ch.invfModes[q]), 2);
}

// In time direction all n values are Huffman-coded deltas. In frequency direction the first band
// has no lower neighbour, so v[0] goes out as a plain fixed-width start value and only the rest
// are coded deltas.
void writeValues(SbrBits* b, const int* v, int n, bool time, const SbrBooksInUse& books, bool balance) {
  const SbrCodebook& tBook = kSbrBooks[balance ? books.balanceT : books.levelT];
  const SbrCodebook& fBook = kSbrBooks[balance ? books.balanceF : books.levelF];
  if (time) {
    for (int j = 0; j < n; ++j) sbrPutCode(b, tBook, v[j]);
  } else {
    b->put(static_cast<uint32_t>(v[0]), balance ? books.startBitsBalance : books.startBitsLevel);
    for (int j = 1; j < n; ++j) sbrPutCode(b, fBook, v[j]);
  }
}

void writeEnvelope(SbrBits* b, const SbrChannel& ch, const SbrFreqTables& t, bool balance) {
  // Uses the resolution of this frame, not the one in the header, because the two differ for a
  // FIXFIX frame with one envelope and the books must match those used for delta coding.
  const SbrBooksInUse books = sbrEnvelopeBooks(ch.frameAmpRes);
  for (int e = 0; e < ch.frame.nEnv; ++e)
    writeValues(b, ch.env[e], t.bands(ch.frame.freqRes[e]), ch.envDir[e] != 0, books, balance);
}

void writeNoise(SbrBits* b, const SbrChannel& ch, bool balance) {
  const SbrBooksInUse books = sbrNoiseBooks();
  for (int q = 0; q < ch.frame.nNoise; ++q)
    writeValues(b, ch.noiseValues[q], ch.noise.numNoise, ch.noiseDir[q] != 0, books, balance);
}

void writeHarmonics(SbrBits* b, const SbrChannel& ch, int numHigh) {
  b->put(static_cast<uint32_t>(ch.addHarmonic), 1);
  if (ch.addHarmonic)
    for (int j = 0; j < numHigh; ++j) b->put(static_cast<uint32_t>(ch.harmonicFlags[j]), 1);
}

}  // namespace

// Both writers leave bs_extended_data to the caller.
void sbrWriteSingleChannel(SbrBits* b, const SbrChannel& ch, const SbrFreqTables& t) {
  b->put(0, 1);  // bs_data_extra
  writeGrid(b, ch.fields);
  writeDtdf(b, ch);
  writeInvf(b, ch);
  writeEnvelope(b, ch, t, false);
  writeNoise(b, ch, false);
  writeHarmonics(b, ch, t.numHigh);
}

void sbrWriteChannelPair(SbrBits* b, const SbrChannel& c0, const SbrChannel& c1, const SbrFreqTables& t, int coupling) {
  b->put(0, 1);  // bs_data_extra
  b->put(static_cast<uint32_t>(coupling), 1);
  // Coupled channels share one grid and one set of inverse filtering modes, taken from c0. The
  // rows of c0 carry levels and those of c1 balances, and c0 is finished before c1 begins.
  if (coupling) {
    writeGrid(b, c0.fields);
    writeDtdf(b, c0);
    writeDtdf(b, c1);
    writeInvf(b, c0);
    writeEnvelope(b, c0, t, false);
    writeNoise(b, c0, false);
    writeEnvelope(b, c1, t, true);
    writeNoise(b, c1, true);
  } else {
    writeGrid(b, c0.fields);
    writeGrid(b, c1.fields);
    writeDtdf(b, c0);
    writeDtdf(b, c1);
    writeInvf(b, c0);
    writeInvf(b, c1);
    // Without coupling the envelopes of both channels precede the noise of either, unlike the
    // coupled order above.
    writeEnvelope(b, c0, t, false);
    writeEnvelope(b, c1, t, false);
    writeNoise(b, c0, false);
    writeNoise(b, c1, false);
  }
  // Harmonic flags stay separate per channel even when the envelopes are coupled.
  writeHarmonics(b, c0, t.numHigh);
  writeHarmonics(b, c1, t.numHigh);
}

}  // namespace aacenc

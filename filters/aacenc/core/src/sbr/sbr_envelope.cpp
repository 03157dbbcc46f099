// Envelope estimation, the balance quantiser, delta coding in time or frequency direction and
// the bit writer of the SBR payload (ISO/IEC 14496-3 4.6.18.3.5 and 4.5.2.8).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sbr/sbr.h"
#include "sbr/sbr_tables.h"

namespace aacenc {

// ---- Bits ---------------------------------------------------------------------------------------

void SbrBits::put(uint32_t value, int n) {
  // Bits go out most significant first: value 5 with n = 3 writes 1, 0, 1. A zero bit is cleared
  // explicitly as well, so the result does not depend on what data held at that position.
  for (int i = n - 1; i >= 0; --i) {
    if (bits >= static_cast<int>(sizeof data) * 8) return;  // the caller drops an over-long payload
    const int byte = bits >> 3, shift = 7 - (bits & 7);
    if ((value >> i) & 1u)
      data[byte] = static_cast<uint8_t>(data[byte] | (1u << shift));
    else
      data[byte] = static_cast<uint8_t>(data[byte] & ~(1u << shift));
    ++bits;
  }
}

// The copy runs bit by bit because fromBit and the write position may sit at different offsets
// within their bytes.
void SbrBits::append(const SbrBits& other, int fromBit) {
  for (int i = fromBit; i < other.bits; ++i) put((other.data[i >> 3] >> (7 - (i & 7))) & 1u, 1);
}

int sbrCodeLength(const SbrCodebook& book, int delta) {
  // A delta outside the book has no code. The huge length makes sbrDeltaCode turn away from the
  // direction that needs it without a separate error path; should both directions need it, the
  // clamping there still gives a valid code.
  if (delta < -book.largest || delta > book.largest) return 10000;
  return book.bits[delta + book.largest];
}

void sbrPutCode(SbrBits* b, const SbrCodebook& book, int delta) {
  // The tables start at delta -largest, so the index is delta + largest. Clamping keeps it inside
  // 0..2 * largest for callers that pass an unchecked delta.
  delta = std::max(-book.largest, std::min(book.largest, delta));
  b->put(book.codes[delta + book.largest], book.bits[delta + book.largest]);
}

uint16_t sbrCrc10(const uint8_t* data, int fromBit, int bits) {
  // x^10 + x^9 + x^5 + x^4 + x + 1, start value 0 (ISO/IEC 14496-3 4.6.18.2.2).
  uint32_t crc = 0;
  for (int i = fromBit; i < fromBit + bits; ++i) {
    const uint32_t bit = (data[i >> 3] >> (7 - (i & 7))) & 1u;
    // The bit about to leave the 10-bit register has to be read before the shift. 0x233 holds the
    // polynomial's terms below x^10.
    const uint32_t top = (crc >> 9) & 1u;
    crc = (crc << 1) & 0x3ff;
    if (top ^ bit) crc ^= 0x233;
  }
  return static_cast<uint16_t>(crc);
}

// ---- Envelope estimation ----------------------------------------------------------------------

int balanceQuantize(float v, int table) {
  static const int k15[9] = {0, 2, 4, 6, 8, 12, 16, 20, 24};
  static const int k30[5] = {0, 2, 4, 8, 12};
  const int* t = table == 0 ? k15 : k30;
  const int n = table == 0 ? 9 : 5;
  const float mag = std::fabs(v);
  int best = 0;
  // The strict comparison gives a tie to the smaller magnitude. With table 1, v = 6 lies equally
  // far from 4 and 8, picks 4 and returns 4 + 12 = 16.
  for (int i = 1; i < n; ++i)
    if (std::fabs(mag - t[i]) < std::fabs(mag - t[best])) best = i;
  // Adding the largest step makes the result non-negative: 0..48 for table 0 and 0..24 otherwise,
  // with balance 0 in the middle. All steps are even, so the results are even too, which
  // sbrDeltaCode relies on when it halves them.
  const int offset = t[n - 1];
  return (v > 0 ? t[best] : -t[best]) + offset;
}

namespace {

// Energy of one band of one envelope and its sample count; harmonic bands take the strongest
// subband.
float bandEnergy(const float* const rows[32], int firstRow, int lastRow, int lo, int hi, bool harmonic, int* count) {
  // One row stands for two time slots, hence the factor 2 here and on each row value below.
  const int slots = 2 * (lastRow - firstRow);
  if (harmonic) {
    float best = 0;
    for (int k = lo; k < hi; ++k) {
      float sum = 0;
      for (int r = firstRow; r < lastRow; ++r) sum += 2 * rows[r][k];
      best = std::max(best, sum);
    }
    // The strongest subband is scaled down in wider bands, and the count stays that of a single
    // subband, so the caller's mean is a scaled peak and not an average over the band.
    const int width = hi - lo;
    if (width > 2) best *= 0.39810726f;
    if (width == 2) best *= 0.5f;
    *count = slots;
    return best;
  }
  float sum = 0;
  for (int k = lo; k < hi; ++k)
    for (int r = firstRow; r < lastRow; ++r) sum += 2 * rows[r][k];
  *count = (hi - lo) * slots;
  return sum;
}

}  // namespace

void sbrEnvelopeEstimate(const SbrFrameInfo& frame, const SbrFreqTables& t, const float* const left[32],
                         const float* const right[32], int ampRes, const HarmonicsDetector& h, bool compensate,
                         int levels[][64], int balances[][64]) {
  // A is the number of level steps per doubling of energy: 2 for ampRes 0 and 1 for ampRes 1. A
  // mean energy of 1024 gives log2(1024 / 64) = 4, hence level 8 or 4.
  const float A = static_cast<float>(2 - ampRes);
  for (int e = 0; e < frame.nEnv; ++e) {
    const int firstRow = frame.borders[e];
    int lastRow = frame.borders[e + 1];
    // The envelope just before the transient gives up its last row, so energy of the attack does
    // not raise its level. An envelope of one row keeps it, as it would otherwise be empty.
    if (frame.transientEnv >= 0 && e == frame.transientEnv - 1 && lastRow - firstRow > 1) --lastRow;
    const int res = frame.freqRes[e];
    const uint8_t* table = t.table(res);
    const int bands = t.bands(res);
    for (int b = 0; b < bands; ++b) {
      int lo = table[b];
      const int hi = table[b + 1];
      // The lowest subband of the first band is left out when the band is wide enough to spare it:
      // from two subbands at high resolution, from three at low.
      if (b == 0 && hi - lo >= (res ? 2 : 3)) ++lo;
      bool harmonic = false;
      // Flags are kept per high-resolution band. A low-resolution band counts as harmonic when a
      // flagged high band starts inside it.
      if (h.anyFlag)
        for (int j = 0; j < t.numHigh; ++j)
          if (h.flags[j] && t.high[j] >= table[b] && t.high[j] < hi) harmonic = true;
      int n = 0;
      const float el = bandEnergy(left, firstRow, lastRow, lo, hi, harmonic, &n);
      const float nn = static_cast<float>(std::max(n, 1));
      if (right) {
        int n2 = 0;
        const float er = bandEnergy(right, firstRow, lastRow, lo, hi, harmonic, &n2);
        const float level = (el + er) * 0.5f;
        // The mean is taken per subband sample. The tiny constant keeps the logarithm finite for
        // silence, which then clamps to level 0.
        levels[e][b] = static_cast<int>(A * std::max(0.0f, std::log2(level / (64 * nn) + 1e-18f)) + 0.5f);
        // Adding 1 to both energies avoids a division by zero and pulls the balance of near-silent
        // bands to the centre. With ampRes 1, a left energy eight times the right gives 3, which
        // quantises to 2 and is stored as 14.
        const float ratio = A * std::log2((el + 1) / (er + 1));
        balances[e][b] = balanceQuantize(std::trunc(ratio), ampRes == 0 ? 0 : 1);
      } else {
        levels[e][b] = static_cast<int>(A * std::max(0.0f, std::log2(el / (64 * nn) + 1e-18f)) + 0.5f);
      }
    }
    // The compensation is indexed by high-resolution band, so low-resolution envelopes are left
    // alone. Multiplying by A converts it to the current step size, and the level never drops
    // below 0.
    if (res == 1 && compensate && h.anyFlag)
      for (int b = 0; b < bands; ++b)
        levels[e][b] = std::max(0, levels[e][b] - static_cast<int>(A) * std::abs(h.compensation[b]));
  }
}

// ---- Delta coding -----------------------------------------------------------------------------

void sbrDeltaCoderOpen(SbrDeltaCoder* c, int numLow, int numHigh, int timeEnabled, float penalty, float step) {
  *c = SbrDeltaCoder{};
  c->numLow = numLow;
  c->numHigh = numHigh;
  // For the band tables of sbrFreqTablesBuild this is 0 when numHigh is even and 1 when it is odd,
  // where the first low band covers a single high band.
  c->offset = 2 * numLow - numHigh;
  c->timeEnabled = timeEnabled;
  c->penalty = penalty;
  c->penaltyStep = step;
}

SbrBooksInUse sbrEnvelopeBooks(int ampRes) {
  // The finer step of ampRes 0 doubles the range of values, so both start values get one bit more
  // than with ampRes 1.
  if (ampRes == 0) return {kBookTEnv15, kBookFEnv15, kBookTEnvBal15, kBookFEnvBal15, 7, 6};
  return {kBookTEnv30, kBookFEnv30, kBookTEnvBal30, kBookFEnvBal30, 6, 5};
}

SbrBooksInUse sbrNoiseBooks() { return {kBookTNoise30, kBookFEnv30, kBookTNoiseBal30, kBookFEnvBal30, 5, 5}; }

namespace {

// Position in the high-resolution previous values of band j at the given resolution, and the
// number of high positions it covers.
void highPositions(const SbrDeltaCoder& c, int freqRes, int j, int* first, int* count) {
  // With 7 high and 4 low bands the offset is 1: low band 0 maps to position 0, band 1 to
  // positions 1 and 2, band 3 to positions 5 and 6. This mirrors how the low table is built from
  // the high one.
  if (freqRes || c.numLow == c.numHigh) {
    *first = j;
    *count = 1;
    return;
  }
  const int off = c.offset;
  if (off >= 0) {
    *first = j < off ? j : 2 * j - off;
    *count = j < off ? 1 : 2;
  } else {
    *first = j < -off ? 3 * j : 2 * j - off;
    *count = j < -off ? 3 : 2;
  }
}

}  // namespace

// Replaces values in place by the deltas to be written and reports the direction per envelope. The
// state in c must follow the coded stream, so envelopes have to be passed once each and in order.
void sbrDeltaCode(SbrDeltaCoder* c, int values[][64], const int* freqRes, int nEnv, int* directions, bool balance,
                  bool sendHeader, int timeCounter, const SbrBooksInUse& books) {
  const SbrCodebook& tBook = kSbrBooks[balance ? books.balanceT : books.levelT];
  const SbrCodebook& fBook = kSbrBooks[balance ? books.balanceF : books.levelF];
  const int startBits = balance ? books.startBitsBalance : books.startBitsLevel;
  // Dropping the history forces the first envelope into frequency direction, so it decodes without
  // the previous frame. Later envelopes in the call can still refer to the one before them.
  if (!c->timeEnabled || sendHeader) c->previousValid = 0;
  for (int e = 0; e < nEnv; ++e) {
    int* v = values[e];
    const int res = freqRes ? freqRes[e] : 1;
    const int n = res ? c->numHigh : c->numLow;
    // Balance values from balanceQuantize are even, so halving loses nothing.
    if (balance)
      for (int j = 0; j < n; ++j) v[j] >>= 1;
    int freqCost = startBits, timeCost = 0;
    for (int j = 1; j < n; ++j) freqCost += sbrCodeLength(fBook, v[j] - v[j - 1]);
    if (c->previousValid)
      for (int j = 0; j < n; ++j) {
        int first, count;
        highPositions(*c, res, j, &first, &count);
        timeCost += sbrCodeLength(tBook, v[j] - c->previous[first]);
      }
    bool time = false;
    if (c->previousValid) {
      if (e > 0)
        time = timeCost < freqCost;
      else
        time = (1 + c->penalty + timeCounter * c->penaltyStep) * timeCost < freqCost;
    }
    directions[e] = time ? 1 : 0;
    // The deltas stay inside the codebook: what a decoder rebuilds from them (not the wish) is
    // what later time-direction deltas are taken against.
    int coded[64];
    int rebuilt[64];
    if (time) {
      for (int j = 0; j < n; ++j) {
        int first, count;
        highPositions(*c, res, j, &first, &count);
        const int d = std::max(-tBook.largest, std::min(tBook.largest, v[j] - c->previous[first]));
        coded[j] = d;
        rebuilt[j] = c->previous[first] + d;
      }
    } else {
      // The start value is sent as a plain number of startBits bits, so it is limited to that
      // range, for example 0..127 for 7 bits.
      const int start = std::max(0, std::min((1 << startBits) - 1, v[0]));
      coded[0] = start;
      rebuilt[0] = start;
      for (int j = 1; j < n; ++j) {
        // Taking the delta from the rebuilt neighbour lets later bands catch up after a clamp.
        // With a largest delta of 10, values 5, 20, 22 become 5, +10, +7 and rebuild as 5, 15, 22.
        const int d = std::max(-fBook.largest, std::min(fBook.largest, v[j] - rebuilt[j - 1]));
        coded[j] = d;
        rebuilt[j] = rebuilt[j - 1] + d;
      }
    }
    for (int j = 0; j < n; ++j) {
      int first, count;
      highPositions(*c, res, j, &first, &count);
      // History is kept on the high-resolution grid. A low-resolution value is copied to every
      // high position it covers, so the next envelope may use either resolution.
      for (int i = 0; i < count && first + i < 64; ++i) c->previous[first + i] = rebuilt[j];
      v[j] = coded[j];
    }
    c->previousValid = 1;
  }
}

}  // namespace aacenc

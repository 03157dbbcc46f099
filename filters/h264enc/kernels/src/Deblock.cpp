// Edge filters of clause 8.7.2: the portable members. `across` steps from q0 towards q1 (1 for a
// vertical edge, the stride for a horizontal one); `along` steps to the next sample line.
#include <cstdlib>

#include "Members.h"

namespace marvolt {
namespace {

// Smooths 4x4 block edges in place, one sample line at a time, in portable C. The exported members
// only turn an edge direction into an `across`/`along` pair and, for luma, bring both tc encodings
// to one form; four shared loops do the filtering. Each loop tests a line with EdgeActive and
// loads its samples into locals before writing, so every result comes from unfiltered values of
// that line.
inline int Clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// The comparisons are strict, so an alpha or beta of 0 turns the edge off. Two samples on each
// side must be readable.
inline bool EdgeActive(const uint8_t* q, int across, int alpha, int beta) {
  const int p0 = q[-across], p1 = q[-2 * across], q0 = q[0], q1 = q[across];
  return std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta;
}

// bS 1..3, luma: tc0[s] >= 0 for each filtered segment of four lines.
void LumaNormal(uint8_t* pix, int across, int along, int alpha, int beta, const int* tc0) {
  for (int s = 0; s < 4; ++s) {
    // A tc0 of 0 still filters: p0 and q0 may then move by ap + aq, while p1 and q1 stay put.
    if (tc0[s] < 0) continue;
    for (int i = 0; i < 4; ++i) {
      uint8_t* q = pix + (4 * s + i) * along;
      if (!EdgeActive(q, across, alpha, beta)) continue;
      const int p2 = q[-3 * across], p1 = q[-2 * across], p0 = q[-across];
      const int q0 = q[0], q1 = q[across], q2 = q[2 * across];
      const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
      // Each smooth side widens the clip by one. With p samples 60, q samples 68 and tc0 1, tc is
      // 3 and delta 28 >> 3 = 3, giving p0 63 and q0 65; p1 and q1 move by at most tc0, to 61 and
      // 67.
      const int tc = tc0[s] + ap + aq;
      const int delta = Clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
      q[-across] = Clip255(p0 + delta);
      q[0] = Clip255(q0 - delta);
      if (ap)
        q[-2 * across] = static_cast<uint8_t>(p1 + Clip3(-tc0[s], tc0[s], (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1));
      if (aq) q[across] = static_cast<uint8_t>(q1 + Clip3(-tc0[s], tc0[s], (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1));
    }
  }
}

// bS 1..3, chroma: tc[s] > 0 for each filtered segment of two lines.
void ChromaNormal(uint8_t* pix, int across, int along, int alpha, int beta, const int8_t* tc) {
  for (int s = 0; s < 4; ++s) {
    // Here tc is already tC0 + 1, so zero means skip, unlike in LumaNormal.
    if (tc[s] <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      uint8_t* q = pix + (2 * s + i) * along;
      if (!EdgeActive(q, across, alpha, beta)) continue;
      const int p1 = q[-2 * across], p0 = q[-across], q0 = q[0], q1 = q[across];
      const int delta = Clip3(-tc[s], tc[s], ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
      q[-across] = Clip255(p0 + delta);
      q[0] = Clip255(q0 - delta);
    }
  }
}

// One side of the bS 4 luma filter (8.7.2.4); the q side is the same with the roles swapped.
inline void StrongSide(uint8_t* s0, int step, int o0, int o1, bool strong) {
  // `step` leads away from the edge. p3 is read even when the weak branch ignores it, so four
  // samples per side must exist.
  const int p0 = s0[0], p1 = s0[step], p2 = s0[2 * step], p3 = s0[3 * step];
  if (strong) {
    s0[0] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * o0 + o1 + 4) >> 3);
    s0[step] = static_cast<uint8_t>((p2 + p1 + p0 + o0 + 2) >> 2);
    s0[2 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + o0 + 4) >> 3);
  } else {
    s0[0] = static_cast<uint8_t>((2 * p1 + p0 + o1 + 2) >> 2);
  }
}

void LumaStrong(uint8_t* pix, int across, int along, int alpha, int beta) {
  for (int i = 0; i < 16; ++i) {
    uint8_t* q = pix + i * along;
    if (!EdgeActive(q, across, alpha, beta)) continue;
    const int p2 = q[-3 * across], p1 = q[-2 * across], p0 = q[-across];
    const int q0 = q[0], q1 = q[across], q2 = q[2 * across];
    // With alpha 40 the limit is 12: a step of 11 may take the long filter, a step of 12 changes
    // only p0 and q0.
    const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    // This call overwrites p0 and perhaps p1, so the q side below gets the saved copies.
    StrongSide(q - across, -across, q0, q1, small && std::abs(p2 - p0) < beta);
    StrongSide(q, across, p0, p1, small && std::abs(q2 - q0) < beta);
  }
}

// Only the sample next to the edge changes on each side, over eight lines.
void ChromaStrong(uint8_t* pix, int across, int along, int alpha, int beta) {
  for (int i = 0; i < 8; ++i) {
    uint8_t* q = pix + i * along;
    if (!EdgeActive(q, across, alpha, beta)) continue;
    const int p1 = q[-2 * across], p0 = q[-across], q0 = q[0], q1 = q[across];
    q[-across] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

}  // namespace

void FilterLumaVerticalEdge_c(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  const int tc0[4] = {tc[0], tc[1], tc[2], tc[3]};
  LumaNormal(pix, 1, stride, alpha, beta, tc0);
}
void FilterLumaHorizontalEdge_c(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  // This slot's tc is tC0 + 1; subtracting one makes a skipped segment's 0 the -1 that LumaNormal
  // skips.
  const int tc0[4] = {tc[0] - 1, tc[1] - 1, tc[2] - 1, tc[3] - 1};
  LumaNormal(pix, stride, 1, alpha, beta, tc0);
}
void FilterChromaVerticalEdge_c(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  ChromaNormal(pix, 1, stride, alpha, beta, tc);
}
void FilterChromaHorizontalEdge_c(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  ChromaNormal(pix, stride, 1, alpha, beta, tc);
}
void FilterLumaVerticalEdgeStrong_c(uint8_t* pix, int stride, int alpha, int beta) {
  LumaStrong(pix, 1, stride, alpha, beta);
}
void FilterLumaHorizontalEdgeStrong_c(uint8_t* pix, int stride, int alpha, int beta) {
  LumaStrong(pix, stride, 1, alpha, beta);
}
void FilterChromaVerticalEdgeStrong_c(uint8_t* pix, int stride, int alpha, int beta) {
  ChromaStrong(pix, 1, stride, alpha, beta);
}
void FilterChromaHorizontalEdgeStrong_c(uint8_t* pix, int stride, int alpha, int beta) {
  ChromaStrong(pix, stride, 1, alpha, beta);
}

}  // namespace marvolt

// SSE2 members of the edge filters (DeblockLanes.h).
#include "DeblockLanes.h"
#include "Members.h"

namespace marvolt {

// Covers 16 columns in two halves; pix is the first row below the edge, with four rows read and at
// most three changed on each side.
void FilterLumaHorizontalEdgeStrong_sse2(uint8_t* pix, int stride, int alpha, int beta) {
  FilterLumaHorizontalEdgeStrongLanes(pix, stride, alpha, beta);
}
void FilterLumaVerticalEdgeStrong_sse2(uint8_t* pix, int stride, int alpha, int beta) {
  FilterLumaVerticalEdgeStrongLanes(pix, stride, alpha, beta);
}
// Loads pix - 4 to pix + 3 in each of eight rows, though only p1 to q1 matter; each tc byte
// governs two rows.
void FilterChromaVerticalEdge_sse2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  FilterChromaVerticalEdgeLanes(pix, stride, alpha, beta, tc);
}
void FilterChromaVerticalEdgeStrong_sse2(uint8_t* pix, int stride, int alpha, int beta) {
  FilterChromaVerticalEdgeStrongLanes(pix, stride, alpha, beta);
}
void FilterLumaHorizontalEdge_sse2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  FilterLumaHorizontalEdgeLanes(pix, stride, alpha, beta, tc);
}
// A tc byte of -1 becomes 0 after the added one and leaves its four rows alone; 0 still filters.
void FilterLumaVerticalEdge_sse2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  FilterLumaVerticalEdgeLanes(pix, stride, alpha, beta, tc);
}
void FilterChromaHorizontalEdge_sse2(uint8_t* q, int stride, int alpha, int beta, const int8_t* tc) {
  FilterChromaHorizontalEdgeLanes(q, stride, alpha, beta, tc);
}
// Where the thresholds pass, p1, p0, q0, q1 = 10, 12, 16, 18 gives p0 = 52 >> 2 = 13.
void FilterChromaHorizontalEdgeStrong_sse2(uint8_t* q, int stride, int alpha, int beta) {
  FilterChromaHorizontalEdgeStrongLanes(q, stride, alpha, beta);
}

}  // namespace marvolt

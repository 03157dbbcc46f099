// The SSE2 edge filters of DeblockLanes.h compiled with VEX encodings: the same arithmetic in
// fewer instructions. Built with -mavx2 and reached only when the CPU and the system support AVX2.
#include "DeblockLanes.h"
#include "Members.h"

namespace marvolt {

void FilterLumaHorizontalEdgeStrong_avx2(uint8_t* pix, int stride, int alpha, int beta) {
  FilterLumaHorizontalEdgeStrongLanes(pix, stride, alpha, beta);
}
void FilterLumaVerticalEdgeStrong_avx2(uint8_t* pix, int stride, int alpha, int beta) {
  FilterLumaVerticalEdgeStrongLanes(pix, stride, alpha, beta);
}
void FilterChromaVerticalEdge_avx2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  FilterChromaVerticalEdgeLanes(pix, stride, alpha, beta, tc);
}
void FilterChromaVerticalEdgeStrong_avx2(uint8_t* pix, int stride, int alpha, int beta) {
  FilterChromaVerticalEdgeStrongLanes(pix, stride, alpha, beta);
}
void FilterLumaHorizontalEdge_avx2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  FilterLumaHorizontalEdgeLanes(pix, stride, alpha, beta, tc);
}
void FilterLumaVerticalEdge_avx2(uint8_t* pix, int stride, int alpha, int beta, const int8_t* tc) {
  FilterLumaVerticalEdgeLanes(pix, stride, alpha, beta, tc);
}
void FilterChromaHorizontalEdge_avx2(uint8_t* q, int stride, int alpha, int beta, const int8_t* tc) {
  FilterChromaHorizontalEdgeLanes(q, stride, alpha, beta, tc);
}
void FilterChromaHorizontalEdgeStrong_avx2(uint8_t* q, int stride, int alpha, int beta) {
  FilterChromaHorizontalEdgeStrongLanes(q, stride, alpha, beta);
}

}  // namespace marvolt

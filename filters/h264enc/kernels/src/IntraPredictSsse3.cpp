// SSSE3 member of the batched intra 4x4 prediction (Intra4x4Edge.h). Built with -mssse3 and
// reached only when CPUID reports SSSE3.
#include "Intra4x4Edge.h"
#include "Members.h"

namespace marvolt {

void Intra4x4Set_ssse3(uint8_t* preds, const uint8_t* src, int stride, const int* slots, int count) {
  unsigned requested = 0;
  for (int k = 0; k < count; ++k) requested |= 1u << slots[k];
  const Edge4x4 edge(src, stride, requested);
  for (int k = 0; k < count; ++k, preds += 16) {
    const int s = slots[k];
    if ((kDcSlots >> s) & 1) {
      std::memset(preds, edge.Dc(s), 16);
      continue;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(preds), Predict(edge.e, edge.tap3, edge.tap2, s));
  }
}

}  // namespace marvolt

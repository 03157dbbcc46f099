// Fills the slots: C members first, then the SIMD members the capability flags allow.
#include <cstring>

#include "Members.h"

namespace marvolt {
namespace {

// A cost of an average where no fused member exists: the level's own average, then its cost.
template <AverageFn Average, CostFn Cost>
int OfAverage(const uint8_t* block, const uint8_t* a, const uint8_t* b, int stride) {
  // The scratch holds the largest shape, 16x16, and the cost is given a row step of 16 for smaller
  // shapes too, so the average has to be laid out with that step.
  alignas(16) uint8_t average[256];
  Average(average, a, b, stride);
  return Cost(block, average, 16);
}

// Intra 16x16 costs where no transform-domain member exists: each prediction, then its cost.
template <const Intra16x16Fn (&Predict)[7], CostFn Cost>
void PredictedCosts16x16(const uint8_t* block, const uint8_t* src, int stride, const int* slots, int count,
                         int* costs) {
  // One buffer serves all candidates: a prediction is overwritten by the next, and what the caller
  // gets back is the costs, costs[k] belonging to slots[k].
  alignas(16) uint8_t pred[256];
  for (int k = 0; k < count; ++k) {
    Predict[slots[k]](pred, src, stride);
    costs[k] = Cost(block, pred, 16);
  }
}

// Intra 4x4 costs where no fused member exists: the level's batched prediction, then its batched cost.
template <Intra4x4SetFn Predict, Cost4x4BatchFn Cost>
void PredictedCosts4x4(const uint8_t* block, int blockStride, const uint8_t* src, int stride, int neighbours,
                       uint8_t* preds, int* costs) {
  // The mask keeps the index within 0 to 7, one entry per combination of three neighbour bits. The
  // entry lists the slots to try, so the caller has to read results through the same entry: result
  // k belongs to c.slots[k].
  const Intra4x4Candidates& c = kIntra4x4Candidates.of[neighbours & 7];
  // This fills preds with c.count packed blocks of 16 bytes, which the cost call then scores, so
  // the order is fixed. preds belongs to the caller, who can use the chosen prediction without
  // forming it again.
  Predict(preds, src, stride, c.slots, c.count);
  Cost(block, blockStride, preds, c.count, costs);
}

// The chroma counterpart of PredictedCosts16x16: predictions are packed 8x8 blocks, hence 64 bytes
// and a row step of 8, and avail is passed on because the DC mode depends on it.
template <const IntraChromaFn (&Predict)[4], CostFn Cost>
void PredictedChromaCosts(const uint8_t* block, const uint8_t* src, int stride, int avail, const int* modes, int count,
                          int* costs) {
  alignas(16) uint8_t pred[64];
  for (int k = 0; k < count; ++k) {
    Predict[modes[k]](pred, src, stride, avail);
    costs[k] = Cost(block, pred, 8);
  }
}

// An 8x8 block's four 4x4 transforms through a level's strip member: rows 0-3 beside rows 4-7.
template <Forward4x4Fn Strip>
void StripForward8x8(int16_t* coef, const uint8_t* a, int sa, const uint8_t* b, int sb) {
  // Rearranges the 8x8 block into a strip 16 wide and 4 high, so the strip member sees the two
  // upper 4x4 blocks followed by the two lower ones. Row 5, for instance, goes to offset 16 * 1 +
  // 8 = 24, the right half of strip row 1.
  alignas(16) uint8_t stripA[64], stripB[64];
  for (int y = 0; y < 8; ++y) {
    std::memcpy(stripA + 16 * (y & 3) + 8 * (y >> 2), a + y * sa, 8);
    std::memcpy(stripB + 16 * (y & 3) + 8 * (y >> 2), b + y * sb, 8);
  }
  // Source and prediction were rearranged alike, so they still line up sample by sample.
  Strip(coef, stripA, 16, stripB, 16);
}

// A chroma block's four quantisations through a level's single-block member.
template <QuantFn Quant>
int QuantEach4(int16_t* levels, int16_t* signs, int16_t* coef, const int16_t* qm, const int16_t* dqm, int dqShift,
               int qShift, int round) {
  // Bit b of the result is set when block b's quantiser returns non-zero: blocks 0 and 3 give 1 |
  // 8 = 9. The blocks lie 16 values apart in all three arrays and share the same matrices, shifts
  // and rounding.
  int bits = 0;
  for (int b = 0; b < 4; ++b)
    if (Quant(levels + 16 * b, signs + 16 * b, coef + 16 * b, qm, dqm, dqShift, qShift, round)) bits |= 1 << b;
  return bits;
}

// An intra 4x4 block's residual through a level's separate members.
template <Forward4x4Fn Forward, QuantFn Quant, InverseAdd4x4Fn Inverse>
int SeparateResidual4x4(int16_t* levels, int16_t* signs, const uint8_t* src, int srcStride, const uint8_t* pred,
                        uint8_t* dst, int dstStride, const int16_t* qm, const int16_t* dqm, int dqShift, int qShift,
                        int round) {
  // The coefficients live in this scratch from the forward transform to the inverse. Quant
  // receives them writable and Inverse takes them afterwards, so the three calls cannot be
  // reordered.
  alignas(16) int16_t coef[16];
  Forward(coef, src, srcStride, pred, 4);
  const int any = Quant(levels, signs, coef, qm, dqm, dqShift, qShift, round);
  // The inverse is called whatever Quant returned, so a block without levels takes the same path
  // to dst.
  Inverse(coef, pred, 4, dst, dstStride);
  return any;
}

}  // namespace

// Each slot gets the best member the flags allow. Levels are chosen slot by slot, because not
// every kernel has a member at every level, and a missing one falls back to the next lower level
// that exists.
void FillKernelTable(KernelTable* t, int encoderOption, uint32_t cpuFlags) {
  // The AVX2 level needs the SSSE3 flag as well; with AVX2 reported alone, the slots are chosen as
  // if it were absent.
  const bool s = cpuFlags & CPU_FLAG_SSE2, ss = cpuFlags & CPU_FLAG_SSSE3, avx2 = ss && (cpuFlags & CPU_FLAG_AVX2);
  // This option decides whether the cost slots measure SAD or SATD; the slots named sad hold SAD
  // either way.
  const bool sadCost = encoderOption & kOptionSadCost;
  for (int k = 0; k < 7; ++k) t->intra16x16[k] = s ? kIntra16x16_sse2[k] : kIntra16x16_c[k];
  // The single-block predictors are the portable ones at every level. The SIMD version exists for
  // the batched call, where one gathered edge serves many modes.
  for (int k = 0; k < 14; ++k) t->intra4x4[k] = kIntra4x4_c[k];
  t->intra4x4Set = ss ? Intra4x4Set_ssse3 : Intra4x4Set_c;
  for (int k = 0; k < 4; ++k) t->intraChroma[k] = s ? kIntraChroma_sse2[k] : kIntraChroma_c[k];

  // In these tables the first index is the level, from portable upwards, and the second the shape.
  // The columns must follow the kShape constants, since the loop below and the AVX2 overrides
  // address the same slots by shape.
  static const AverageFn kAverage[2][kShapeCount] = {
      {Average16x16_c, Average16x8_c, Average8x16_c, Average8x8_c, Average8x4_c, Average4x8_c, Average4x4_c},
      {Average16x16_sse2, Average16x8_sse2, Average8x16_sse2, Average8x8_sse2, Average8x4_sse2, Average4x8_sse2,
       Average4x4_sse2}};
  static const CostFn kSad[2][kShapeCount] = {
      {Sad16x16_c, Sad16x8_c, Sad8x16_c, Sad8x8_c, Sad8x4_c, Sad4x8_c, Sad4x4_c},
      {Sad16x16_sse2, Sad16x8_sse2, Sad8x16_sse2, Sad8x8_sse2, Sad8x4_sse2, Sad4x8_sse2, Sad4x4_sse2}};
  static const CostFn kSatd[3][kShapeCount] = {
      {Satd16x16_c, Satd16x8_c, Satd8x16_c, Satd8x8_c, Satd8x4_c, Satd4x8_c, Satd4x4_c},
      {Satd16x16_sse2, Satd16x8_sse2, Satd8x16_sse2, Satd8x8_sse2, Satd8x4_sse2, Satd4x8_sse2, Satd4x4_sse2},
      {Satd16x16_ssse3, Satd16x8_ssse3, Satd8x16_ssse3, Satd8x8_ssse3, Satd8x4_ssse3, Satd4x8_ssse3, Satd4x4_ssse3}};
  static const Cost4x4StridedFn kSad4x4Strided[2] = {Sad4x4Strided_c, Sad4x4Strided_sse2};
  static const Cost4x4BatchFn kSad4x4Batch[2] = {Sad4x4Batch_c, Sad4x4Batch_sse2};
  // The one SATD table here with an AVX2 entry, at index 3; satdLevel stops at 2, so the choice
  // below names that index itself.
  static const Cost4x4BatchFn kSatd4x4Batch[4] = {Satd4x4Batch_c, Satd4x4Batch_sse2, Satd4x4Batch_ssse3,
                                                  Satd4x4Batch_avx2};
  static const CostFn kSad8x8Packed[2] = {Sad8x8Packed_c, Sad8x8Packed_sse2};
  static const Cost4x4StridedFn kSatd4x4Strided[3] = {Satd4x4Strided_c, Satd4x4Strided_sse2, Satd4x4Strided_ssse3};
  static const CostFn kSatd8x8Packed[3] = {Satd8x8Packed_c, Satd8x8Packed_sse2, Satd8x8Packed_ssse3};

  // At the SSE2 level three shapes, 8x16, 8x8 and 8x4, have a fused member; the others average
  // into a scratch block first.
  static const CostOfAverageFn kSadOfAverage[2][kShapeCount] = {
      {OfAverage<Average16x16_c, Sad16x16_c>, OfAverage<Average16x8_c, Sad16x8_c>, OfAverage<Average8x16_c, Sad8x16_c>,
       OfAverage<Average8x8_c, Sad8x8_c>, OfAverage<Average8x4_c, Sad8x4_c>, OfAverage<Average4x8_c, Sad4x8_c>,
       OfAverage<Average4x4_c, Sad4x4_c>},
      {OfAverage<Average16x16_sse2, Sad16x16_sse2>, OfAverage<Average16x8_sse2, Sad16x8_sse2>, SadOfAverage8x16_sse2,
       SadOfAverage8x8_sse2, SadOfAverage8x4_sse2, OfAverage<Average4x8_sse2, Sad4x8_sse2>,
       OfAverage<Average4x4_sse2, Sad4x4_sse2>}};
  // The SSSE3 row pairs SSE2 averages with SSSE3 costs, as kAverage has no SSSE3 level.
  static const CostOfAverageFn kSatdOfAverage[3][kShapeCount] = {
      {OfAverage<Average16x16_c, Satd16x16_c>, OfAverage<Average16x8_c, Satd16x8_c>,
       OfAverage<Average8x16_c, Satd8x16_c>, OfAverage<Average8x8_c, Satd8x8_c>, OfAverage<Average8x4_c, Satd8x4_c>,
       OfAverage<Average4x8_c, Satd4x8_c>, OfAverage<Average4x4_c, Satd4x4_c>},
      {OfAverage<Average16x16_sse2, Satd16x16_sse2>, OfAverage<Average16x8_sse2, Satd16x8_sse2>,
       OfAverage<Average8x16_sse2, Satd8x16_sse2>, OfAverage<Average8x8_sse2, Satd8x8_sse2>,
       OfAverage<Average8x4_sse2, Satd8x4_sse2>, OfAverage<Average4x8_sse2, Satd4x8_sse2>,
       OfAverage<Average4x4_sse2, Satd4x4_sse2>},
      {OfAverage<Average16x16_sse2, Satd16x16_ssse3>, OfAverage<Average16x8_sse2, Satd16x8_ssse3>,
       OfAverage<Average8x16_sse2, Satd8x16_ssse3>, OfAverage<Average8x8_sse2, Satd8x8_ssse3>,
       OfAverage<Average8x4_sse2, Satd8x4_ssse3>, OfAverage<Average4x8_sse2, Satd4x8_ssse3>,
       OfAverage<Average4x4_sse2, Satd4x4_ssse3>}};

  // Two levels are kept because SAD and averages stop at SSE2 while SATD goes on to SSSE3. On a
  // processor with SSSE3 but no AVX2 the indices are 1 and 2.
  const int sadLevel = s ? 1 : 0;
  const int satdLevel = ss ? 2 : (s ? 1 : 0);
  for (int k = 0; k < kShapeCount; ++k) {
    t->average[k] = kAverage[sadLevel][k];
    t->sad[k] = kSad[sadLevel][k];
    // sad and cost are separate slots: cost follows the option, so with SAD chosen both hold the
    // same member, and otherwise cost is SATD while sad stays as it is.
    t->cost[k] = sadCost ? kSad[sadLevel][k] : kSatd[satdLevel][k];
    t->sadOfAverage[k] = kSadOfAverage[sadLevel][k];
    t->costOfAverage[k] = sadCost ? kSadOfAverage[sadLevel][k] : kSatdOfAverage[satdLevel][k];
  }
  t->planeSad = avx2 ? PlaneSad_avx2 : (s ? PlaneSad_sse2 : PlaneSad_c);
  // These assignments replace entries the loop has just written, so they must come after it.
  // Shapes not named here keep the member from the loop.
  if (avx2) {
    t->sad[kShape16x16] = Sad16x16_avx2;
    t->sad[kShape16x8] = Sad16x8_avx2;
    t->cost[kShape16x16] = sadCost ? Sad16x16_avx2 : Satd16x16_avx2;
    t->cost[kShape16x8] = sadCost ? Sad16x8_avx2 : Satd16x8_avx2;
    t->sadOfAverage[kShape16x16] = SadOfAverage16x16_avx2;
    t->sadOfAverage[kShape16x8] = SadOfAverage16x8_avx2;
    t->costOfAverage[kShape16x16] = sadCost ? SadOfAverage16x16_avx2 : SatdOfAverage16x16_avx2;
    t->costOfAverage[kShape16x8] = sadCost ? SadOfAverage16x8_avx2 : SatdOfAverage16x8_avx2;
    // The 8-wide AVX2 members exist for SATD. Under the SAD option these shapes stay with the
    // loop's choice.
    if (!sadCost) {
      t->cost[kShape8x16] = Satd8x16_avx2;
      t->cost[kShape8x8] = Satd8x8_avx2;
      t->costOfAverage[kShape8x16] = SatdOfAverage8x16_avx2;
      t->costOfAverage[kShape8x8] = SatdOfAverage8x8_avx2;
    }
  }
  // The intra costs follow the same option. Within a branch, the single, batched and
  // predict-and-cost slots use the same measure, so that their results can be compared with one
  // another.
  if (sadCost) {
    t->intraCost4x4 = kSad4x4Strided[sadLevel];
    t->intraCost4x4Batch = kSad4x4Batch[sadLevel];
    // Prediction and cost are template arguments, so each pairing is a function of its own. SSSE3
    // prediction is paired with the SSE2 SAD, the highest level in kSad4x4Batch.
    t->intraCosts4x4 =
        ss ? PredictedCosts4x4<Intra4x4Set_ssse3, Sad4x4Batch_sse2>
           : (s ? PredictedCosts4x4<Intra4x4Set_c, Sad4x4Batch_sse2> : PredictedCosts4x4<Intra4x4Set_c, Sad4x4Batch_c>);
    t->intraCost8x8 = kSad8x8Packed[sadLevel];
    t->intraChromaCosts = s ? PredictedChromaCosts<kIntraChroma_sse2, Sad8x8Packed_sse2>
                            : PredictedChromaCosts<kIntraChroma_c, Sad8x8Packed_c>;
    // Copies the slot as it stands now, including the AVX2 member set above; moved before that
    // block it would pick up the lower level.
    t->intraCost16x16 = t->sad[kShape16x16];
    // The AVX2 level still predicts with the SSE2 members; what changes is the cost.
    t->intraCosts16x16 = avx2 ? PredictedCosts16x16<kIntra16x16_sse2, Sad16x16_avx2>
                              : (s ? PredictedCosts16x16<kIntra16x16_sse2, Sad16x16_sse2>
                                   : PredictedCosts16x16<kIntra16x16_c, Sad16x16_c>);
  } else {
    t->intraCost4x4 = kSatd4x4Strided[satdLevel];
    t->intraCost4x4Batch = kSatd4x4Batch[avx2 ? 3 : satdLevel];
    // At the AVX2 level one member predicts and scores together; below it the generic pair is
    // used, and plain SSE2 still predicts with portable code because the batched predictor needs
    // byte shuffles.
    t->intraCosts4x4 = avx2 ? Intra4x4Costs_avx2
                            : (ss ? PredictedCosts4x4<Intra4x4Set_ssse3, Satd4x4Batch_ssse3>
                                  : (s ? PredictedCosts4x4<Intra4x4Set_c, Satd4x4Batch_sse2>
                                       : PredictedCosts4x4<Intra4x4Set_c, Satd4x4Batch_c>));
    t->intraCost8x8 = avx2 ? Satd8x8Packed_avx2 : kSatd8x8Packed[satdLevel];
    t->intraChromaCosts = avx2 ? IntraChromaCosts_avx2
                               : (ss ? PredictedChromaCosts<kIntraChroma_sse2, Satd8x8Packed_ssse3>
                                     : (s ? PredictedChromaCosts<kIntraChroma_sse2, Satd8x8Packed_sse2>
                                          : PredictedChromaCosts<kIntraChroma_c, Satd8x8Packed_c>));
    // Chosen directly rather than copied from cost, but with the same outcome, since cost is SATD
    // in this branch.
    t->intraCost16x16 = avx2 ? Satd16x16_avx2 : kSatd[satdLevel][kShape16x16];
    t->intraCosts16x16 = avx2 ? Intra16x16Costs_avx2
                              : (ss ? PredictedCosts16x16<kIntra16x16_sse2, Satd16x16_ssse3>
                                    : (s ? PredictedCosts16x16<kIntra16x16_sse2, Satd16x16_sse2>
                                         : PredictedCosts16x16<kIntra16x16_c, Satd16x16_c>));
  }
  // There is no SSE2 member for this slot, so a processor without SSSE3 gets the portable one.
  t->chromaMc = avx2 ? ChromaMc_avx2 : (ss ? ChromaMc_ssse3 : ChromaMc_c);

  // The transforms and quantisers below step from SSE2 straight to AVX2, so SSSE3 alone changes
  // nothing for them.
  t->forwardTransform4x4 = avx2 ? Forward4x4_avx2 : (s ? Forward4x4_sse2 : Forward4x4_c);
  t->forwardTransform16x4 = avx2 ? Forward16x4_avx2 : (s ? Forward16x4_sse2 : Forward16x4_c);
  // The SSE2 level has no 8x8 member of its own and goes through the 16x4 strip instead.
  t->forwardTransform8x8 = avx2 ? Forward8x8_avx2 : (s ? StripForward8x8<Forward16x4_sse2> : Forward8x8_c);
  t->inverseTransformAdd4x4 = avx2 ? InverseAdd4x4_avx2 : (s ? InverseAdd4x4_sse2 : InverseAdd4x4_c);
  t->inverseTransformAdd16x4 = avx2 ? InverseAdd16x4_avx2 : (s ? InverseAdd16x4_sse2 : InverseAdd16x4_c);
  t->addDc4x4 = avx2 ? AddDc4x4_avx2 : (s ? AddDc4x4_sse2 : AddDc4x4_c);
  t->quantize4x4 = avx2 ? Quant4x4_avx2 : (s ? Quant4x4_sse2 : Quant4x4_c);
  t->quantizeLuma16 = avx2 ? QuantLuma16_avx2 : (s ? QuantLuma16_sse2 : QuantLuma16_c);
  // Below AVX2 the four blocks are quantised one at a time, and QuantEach4 builds the bit mask
  // from the single results.
  t->quantizeChroma4 = avx2 ? QuantChroma4_avx2 : (s ? QuantEach4<Quant4x4_sse2> : QuantEach4<Quant4x4_c>);
  // This slot and decimationScore have one SIMD level each, SSSE3 here and SSE2 there, which the
  // AVX2 level uses too.
  t->scan4x4 = ss ? Scan4x4_ssse3 : Scan4x4_c;
  t->decimationScore = s ? DecimationScore_sse2 : DecimationScore_c;
  // The separate members are bound at compile time to one level, the same choice as in the slots
  // for the single steps, so both routes run the same kernels.
  t->residual4x4 = avx2 ? Residual4x4_avx2
                        : (s ? SeparateResidual4x4<Forward4x4_sse2, Quant4x4_sse2, InverseAdd4x4_sse2>
                             : SeparateResidual4x4<Forward4x4_c, Quant4x4_c, InverseAdd4x4_c>);

  // All eight edge filter slots use the same three-way choice, so the normal and strong filters of
  // an edge come from the same level.
  t->filterLumaVerticalEdge =
      avx2 ? FilterLumaVerticalEdge_avx2 : (s ? FilterLumaVerticalEdge_sse2 : FilterLumaVerticalEdge_c);
  t->filterLumaHorizontalEdge =
      avx2 ? FilterLumaHorizontalEdge_avx2 : (s ? FilterLumaHorizontalEdge_sse2 : FilterLumaHorizontalEdge_c);
  t->filterChromaVerticalEdge =
      avx2 ? FilterChromaVerticalEdge_avx2 : (s ? FilterChromaVerticalEdge_sse2 : FilterChromaVerticalEdge_c);
  t->filterChromaHorizontalEdge =
      avx2 ? FilterChromaHorizontalEdge_avx2 : (s ? FilterChromaHorizontalEdge_sse2 : FilterChromaHorizontalEdge_c);
  t->filterLumaVerticalEdgeStrong = avx2 ? FilterLumaVerticalEdgeStrong_avx2
                                         : (s ? FilterLumaVerticalEdgeStrong_sse2 : FilterLumaVerticalEdgeStrong_c);
  t->filterLumaHorizontalEdgeStrong =
      avx2 ? FilterLumaHorizontalEdgeStrong_avx2
           : (s ? FilterLumaHorizontalEdgeStrong_sse2 : FilterLumaHorizontalEdgeStrong_c);
  t->filterChromaVerticalEdgeStrong =
      avx2 ? FilterChromaVerticalEdgeStrong_avx2
           : (s ? FilterChromaVerticalEdgeStrong_sse2 : FilterChromaVerticalEdgeStrong_c);
  t->filterChromaHorizontalEdgeStrong =
      avx2 ? FilterChromaHorizontalEdgeStrong_avx2
           : (s ? FilterChromaHorizontalEdgeStrong_sse2 : FilterChromaHorizontalEdgeStrong_c);
}

// Uses the same AVX2 condition as FillKernelTable, so both settle on AVX2 for the same flags. The
// three pointers come from one level and are given by position, so their order must match the
// fields of HalfSampleKernels.
HalfSampleKernels SelectHalfSampleKernels(uint32_t cpuFlags) {
  if ((cpuFlags & CPU_FLAG_AVX2) && (cpuFlags & CPU_FLAG_SSSE3))
    return {HalfSampleRowsH_avx2, HalfSampleRowsV_avx2, HalfSampleRowsJ_avx2};
  // SSSE3 without AVX2 also ends here, as there is no level between the two.
  if (cpuFlags & CPU_FLAG_SSE2) return {HalfSampleRowsH_sse2, HalfSampleRowsV_sse2, HalfSampleRowsJ_sse2};
  return {HalfSampleRowsH_c, HalfSampleRowsV_c, HalfSampleRowsJ_c};
}

}  // namespace marvolt

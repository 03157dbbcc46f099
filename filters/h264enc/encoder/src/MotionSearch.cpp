#include "MotionSearch.h"

#include <algorithm>
#include <cassert>
#include <type_traits>

namespace marvolt {
namespace {

constexpr int kRasterToCoding[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
constexpr int kIterations = 14;
constexpr int kMaxCandidates = 8;  // the most CollectMvCandidates gives
// The bits of each partitioning's mb_type (P_L0_16x16, P_L0_L0_16x8 or 8x16, P_8x8ref0), charged
// at lambda a bit beside its vectors' (each 8x8 quadrant's sub_mb_type is charged with it).
constexpr int kMbTypeBits16x16 = 1, kMbTypeBits16x8 = 3, kMbTypeBits8x8 = 5;

// Quarter-sample luma prediction (8.4.2.2.1) from the full- and half-sample planes: one plane, or
// the rounded average of two, per fractional position. Planes: 0 F, 1 b, 2 h, 3 j.
struct QpelSource {
  int8_t planeA, dxA, dyA, planeB, dxB, dyB;  // planeB < 0: the plane itself
};
constexpr QpelSource kQpel[4][4] = {
    // [dy][dx]
    {{0, 0, 0, -1, 0, 0}, {0, 0, 0, 1, 0, 0}, {1, 0, 0, -1, 0, 0}, {1, 0, 0, 0, 1, 0}},
    {{0, 0, 0, 2, 0, 0}, {1, 0, 0, 2, 0, 0}, {1, 0, 0, 3, 0, 0}, {1, 0, 0, 2, 1, 0}},
    {{2, 0, 0, -1, 0, 0}, {2, 0, 0, 3, 0, 0}, {3, 0, 0, -1, 0, 0}, {3, 0, 0, 2, 1, 0}},
    {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 1, 0, 1}, {3, 0, 0, 1, 0, 1}, {2, 1, 0, 1, 0, 1}},
};

// Where the luma prediction at sample (x, y) displaced by mv lies: one plane (b null), or the
// rounded average of the same position in two planes.
struct LumaSources {
  const uint8_t *a, *b;
};
LumaSources LocateLuma(const ReferencePlanes& r, int x, int y, Mv mv) {
  const int ix = x + (mv.x >> 2), iy = y + (mv.y >> 2);
  const QpelSource& q = kQpel[mv.y & 3][mv.x & 3];
  uint8_t* const planes[4] = {r.full, r.b, r.h, r.j};
  const uint8_t* a = r.At(planes[q.planeA], ix + q.dxA, iy + q.dyA);
  return {a, q.planeB < 0 ? nullptr : r.At(planes[q.planeB], ix + q.dxB, iy + q.dyB)};
}

struct NeighbourMv {
  bool available;
  int refIdx;
  Mv mv;
};

// The 4x4 block at (x, y) in block units relative to the macroblock (x, y from -1 to 4).
__attribute__((always_inline)) inline NeighbourMv BlockAt(const WorkerContext& ctx, const MacroblockRecord& mb, int x,
                                                          int y, int firstCoding) {
  const MacroblockRecord* m = &mb;
  const MacroblockRecord* up = &mb - ctx.RecordsPerRow();
  if (y < 0) {
    m = x < 0 ? up - 1 : (x >= 4 ? mb.upRight : up);
    x = (x + 4) & 3;
    y = 3;
  } else if (x < 0) {
    m = &mb - 1;
    x = 3;
  } else if (x >= 4 || kRasterToCoding[4 * y + x] >= firstCoding) {
    return {false, -1, {0, 0}};  // not yet coded
  }
  if (m->neighbourTag != mb.neighbourTag) return {false, -1, {0, 0}};
  const BlockItem& b = m->blockInfo[kRasterToCoding[4 * y + x]];
  return {true, b.refIdx, {b.mvx, b.mvy}};
}

int Median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

Mv Clamp(Mv v, const MvLimits& l) { return {std::clamp(v.x, l.left, l.right), std::clamp(v.y, l.up, l.down)}; }

struct Searcher {
  Searcher(const KernelTable& t_, const ReferencePlanes& r_, const InterAnalysis& a_, int option_, int x, int y)
      : t(t_), r(r_), a(a_), option(option_), stride(r_.Stride()) {
    uint8_t* const planes[4] = {r.full, r.b, r.h, r.j};
    for (int k = 0; k < 4; ++k) origin[k] = r.At(planes[k], x, y);
#pragma GCC unroll 16
    for (int f = 0; f < 16; ++f) {  // unrolled, so that kQpel's entries are constants
      const QpelSource& s = kQpel[f >> 2][f & 3];
      sourceA[f] = origin[s.planeA] + s.dyA * stride + s.dxA;
      sourceB[f] = s.planeB < 0 ? nullptr : origin[s.planeB] + s.dyB * stride + s.dxB;
    }
  }
  const KernelTable& t;
  const ReferencePlanes& r;
  const InterAnalysis& a;
  int option;
  int stride;
  const uint8_t* origin[4];  // the macroblock's top-left sample in the planes F, b, h, j
  // Per quarter-sample fraction (4 dy + dx) of a vector, where the macroblock's prediction at the
  // vector's whole part lies: kQpel's plane (or planes) with its offsets, worked out once.
  const uint8_t* sourceA[16];
  const uint8_t* sourceB[16];

  int MvCost(Mv v, Mv pred) const { return a.mvCost[v.x - pred.x] + a.mvCost[v.y - pred.y]; }
  // What LocateLuma gives for the block of q, from the planes' macroblock origins.
  LumaSources Locate(const SearchRequest& q, Mv v) const {
    const int f = ((v.y & 3) << 2) | (v.x & 3);
    const int offset = (4 * q.by + (v.y >> 2)) * stride + 4 * q.bx + (v.x >> 2);
    return {sourceA[f] + offset, sourceB[f] == nullptr ? nullptr : sourceB[f] + offset};
  }
  // A sub-sample prediction that is the average of two planes is costed without being stored.
  // The shape is a template argument: each shape then calls its kernels from call sites of its
  // own, whose targets never change, instead of one site whose target follows the partitioning.
  template <int Shape>
  int Distortion(const SearchRequest& q, Mv v, const CostFn* direct, const CostOfAverageFn* ofAverage) const {
    const LumaSources p = Locate(q, v);
    return p.b == nullptr ? direct[Shape](q.src, p.a, stride) : ofAverage[Shape](q.src, p.a, p.b, stride);
  }
  template <int Shape>
  int Sad(const SearchRequest& q, Mv v) {
    return Distortion<Shape>(q, v, t.sad, t.sadOfAverage) + MvCost(v, q.pred);
  }
  template <int Shape>
  int Cost(const SearchRequest& q, Mv v) {
    return Distortion<Shape>(q, v, t.cost, t.costOfAverage) + MvCost(v, q.pred);
  }
  template <int Shape>
  int SadInteger(const SearchRequest& q, int ix, int iy) {
    const uint8_t* p = origin[0] + (4 * q.by + iy) * stride + 4 * q.bx + ix;
    return t.sad[Shape](q.src, p, stride) + MvCost({4 * ix, 4 * iy}, q.pred);
  }
};

constexpr int kDx[4] = {-1, 1, 0, 0}, kDy[4] = {0, 0, -1, 1};  // directions 1, 2, 4, 8

// The iterative integer search from (ix, iy) with its cost; returns the final position. What the
// evaluations read is held in locals and the steps are one loop, not a function: otherwise the
// compiler reloads it all after every call of the SAD member.
template <int Shape>
void IntegerSearch(Searcher& s, const SearchRequest& q, int& ixOut, int& iyOut, int& costOut) {
  const int down = s.a.limits.down, stride = s.stride, px = q.pred.x, py = q.pred.y;
  const CostFn sad = s.t.sad[Shape];
  const uint8_t* const src = q.src;
  const uint8_t* const origin = s.origin[0] + 4 * q.by * stride + 4 * q.bx;
  int ix = ixOut, iy = iyOut, cost = costOut;
  // The position's samples and the vector costs of its two components, stepped with each move:
  // the neighbours are then fixed offsets, and few enough values stay live across the SAD calls
  // that the compiler keeps them in registers.
  const uint8_t* at = origin + iy * stride + ix;
  const int16_t* costX = s.a.mvCost + 4 * ix - px;
  const int16_t* costY = s.a.mvCost + 4 * iy - py;
  // Each iteration is two steps: the directions in `set`, then (after a move) the two
  // perpendicular to that move. A step evaluates its directions from the current position and
  // moves to the best better one; a first step without a move ends the search.
  int set = 15, first = 0;
  bool second = false;
  for (int k = 0; k <= kIterations;) {
    int bestDir = -1, bestCost = cost;
#pragma GCC unroll 4
    for (int d = 0; d < 4; ++d) {
      if (!(set & (1 << d))) continue;
      if (d == 3 && 4 * (iy + 1) > down) continue;
      const int c = sad(src, at + (d < 2 ? kDx[d] : kDy[d] * stride), stride) + costX[4 * kDx[d]] + costY[4 * kDy[d]];
      if (c < bestCost) bestCost = c, bestDir = d;
    }
    const int moved = bestDir < 0 ? 0 : 1 << bestDir;
    if (moved) {
      const int dx = kDx[bestDir], dy = kDy[bestDir];
      ix += dx;
      iy += dy;
      at += dx + dy * stride;
      costX += 4 * dx;
      costY += 4 * dy;
      cost = bestCost;
    }
    if (!second) {
      if (!moved) break;
      first = moved;
      set = (first & 3) ? 12 : 3;
    } else {
      set = first | moved;
      ++k;
    }
    second = !second;
  }
  ixOut = ix;
  iyOut = iy;
  costOut = cost;
}

// Scores the N neighbours of v `Unit` quarter samples away in the directions D0 .. D0 + N - 1 and
// returns the best direction whose cost is below bestCost (lowering it), or -1; the first of equal
// costs wins. Every neighbour's prediction source and vector cost is worked out before the first
// cost call: interleaved, the compiler reloads the search's state after every call.
template <int Unit, int D0, int N>
__attribute__((always_inline)) inline int BestNeighbour(const Searcher& s, const SearchRequest& q, CostFn direct,
                                                        CostOfAverageFn ofAverage, Mv v, int& bestCost) {
  const int stride = s.stride, base = 4 * q.by * stride + 4 * q.bx;
  const int16_t* const costX = s.a.mvCost + v.x - q.pred.x;
  const int16_t* const costY = s.a.mvCost + v.y - q.pred.y;
  const uint8_t* a[N];
  const uint8_t* b[N];
  int rate[N];
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    const int dx = Unit * kDx[D0 + k], dy = Unit * kDy[D0 + k];
    const Mv n{v.x + dx, v.y + dy};
    const int f = ((n.y & 3) << 2) | (n.x & 3);
    const int offset = base + (n.y >> 2) * stride + (n.x >> 2);
    a[k] = s.sourceA[f] + offset;
    // Half-sample steps start from a whole-sample vector, so every position they reach is one
    // plane's sample: no average.
    b[k] = Unit == 2 || s.sourceB[f] == nullptr ? nullptr : s.sourceB[f] + offset;
    rate[k] = costX[dx] + costY[dy];
  }
  const uint8_t* const src = q.src;
  // The cost with the neighbour's place 1 .. N below it, the current best with 0: the least of
  // these is the best strictly cheaper neighbour, the first of equal ones, found without a branch
  // whose outcome follows the picture.
  uint64_t least = static_cast<uint64_t>(bestCost) << 4;
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    const int c = (b[k] == nullptr ? direct(src, a[k], stride) : ofAverage(src, a[k], b[k], stride)) + rate[k];
    least = std::min(least, static_cast<uint64_t>(c) << 4 | static_cast<uint64_t>(k + 1));
  }
  bestCost = static_cast<int>(least >> 4);
  const int place = static_cast<int>(least & 15);
  return place == 0 ? -1 : D0 + place - 1;
}

// Half-sample (Unit 2, SAD) or quarter-sample (Unit 1, the configured cost) step: the four
// neighbours, then after a move the two perpendicular to it.
template <int Shape, int Unit>
void SubSampleStep(const Searcher& s, const SearchRequest& q, Mv& v, int& cost) {
  constexpr bool kSad = Unit == 2;
  assert(Unit != 2 || ((v.x | v.y) & 3) == 0);
  const CostFn direct = (kSad ? s.t.sad : s.t.cost)[Shape];
  const CostOfAverageFn ofAverage = (kSad ? s.t.sadOfAverage : s.t.costOfAverage)[Shape];
  int bestCost = cost;
  const int bestDir = BestNeighbour<Unit, 0, 4>(s, q, direct, ofAverage, v, bestCost);
  if (bestDir < 0) return;
  v = {v.x + Unit * kDx[bestDir], v.y + Unit * kDy[bestDir]};
  cost = bestCost;
  const int second = bestDir < 2 ? BestNeighbour<Unit, 2, 2>(s, q, direct, ofAverage, v, bestCost)
                                 : BestNeighbour<Unit, 0, 2>(s, q, direct, ofAverage, v, bestCost);
  if (second < 0) return;
  v = {v.x + Unit * kDx[second], v.y + Unit * kDy[second]};
  cost = bestCost;
}

template <int Shape>
void MotionSearch(Searcher& s, SearchRequest& q, const Mv* cands, int count) {
  const MvLimits& l = s.a.limits;
  // Candidate phase. A vector evaluated before cannot be strictly better than the best now (the
  // best only gets cheaper), so repeats, common among neighbouring vectors, are skipped.
  // The vectors seen are compared as one word each.
  auto key = [](Mv v) { return static_cast<uint64_t>(static_cast<uint32_t>(v.x)) << 32 | static_cast<uint32_t>(v.y); };
  Mv best = Clamp(q.pred, l);
  int bestCost = s.Sad<Shape>(q, best);
  // Entry k + 1 holds candidate k, a repeat too (a second copy changes no test), so that
  // candidate k is compared with exactly k + 1 entries: unrolled, no comparison loop ends at a
  // count that changes from one candidate or search to the next.
  assert(count <= kMaxCandidates);
  uint64_t seen[kMaxCandidates + 1];
  seen[0] = key(best);
#pragma GCC unroll 8
  for (int k = 0; k < kMaxCandidates; ++k) {
    if (k >= count) break;
    const Mv c = Clamp(cands[k], l);
    const uint64_t ck = key(c);
    bool repeat = false;
#pragma GCC unroll 8
    for (int i = 0; i <= k; ++i) repeat |= seen[i] == ck;
    seen[k + 1] = ck;
    if (repeat) continue;
    const int cost = s.Sad<Shape>(q, c);
    if (cost < bestCost) bestCost = cost, best = c;
  }
  // Integer search from the rounded best candidate (or the zero vector).
  int ix = (best.x + 2) >> 2, iy = (best.y + 2) >> 2;
  // A whole-sample best is its own rounding, already costed the same way (full-sample plane, SAD).
  int icost = ((best.x | best.y) & 3) == 0 ? bestCost : s.SadInteger<Shape>(q, ix, iy);
  if (ix != 0 || iy != 0) {
    const int zero = s.SadInteger<Shape>(q, 0, 0);
    if (zero < icost) ix = iy = 0, icost = zero;
  }
  IntegerSearch<Shape>(s, q, ix, iy, icost);
  Mv v{4 * ix, 4 * iy};
  int cost = icost;
  if (bestCost < icost) {
    v = best;
    cost = bestCost;
  } else if (!(s.option & (kOptionNoSubSample | kOptionNoHalfSample))) {
    SubSampleStep<Shape, 2>(s, q, v, cost);
  }
  if (!(s.option & kOptionSadCosts)) cost = s.Cost<Shape>(q, v);
  if (!(s.option & kOptionNoSubSample)) SubSampleStep<Shape, 1>(s, q, v, cost);
  q.mv = v;
  q.cost = cost;
  q.mvCost = s.MvCost(v, q.pred);
}

int FieldIndex(const WorkerContext& ctx, const MacroblockRecord& mb) { return (mb.mbY / 16) * ctx.mbw + mb.mbX / 16; }

// The commonest of the vectors (the least of equally common ones as packed), or (0, 0) when none.
// Sorted in place.
Mv CommonestMv(uint32_t* packed, int count) {
  std::sort(packed, packed + count);
  uint32_t best = 0;
  int bestCount = 0;
  for (int i = 0, j; i < count; i = j) {
    for (j = i + 1; j < count && packed[j] == packed[i];) ++j;
    if (j - i > bestCount) bestCount = j - i, best = packed[i];
  }
  return {static_cast<int16_t>(best >> 16), static_cast<int16_t>(best & 0xffff)};
}

// The picture's dominant motion where the search reads it: the commonest 16x16 vector of the row
// above in this picture, or in the first row the commonest of the previous picture's first row
// (its rows down to the second are done, as the co-located candidates need). Worked out at the
// start of each row; every row of a picture is coded by one worker, in order.
void DominantMv(WorkerContext& ctx, const MacroblockRecord& mb, const InterPicture& pic) {
  const int row = mb.mbY / 16;
  // Wider rows are sampled: a few hundred vectors tell the commonest well enough.
  constexpr int kMostVectors = 256;
  const int step = (ctx.mbw + kMostVectors - 1) / kMostVectors;
  uint32_t packed[kMostVectors];
  int n = 0;
  auto add = [&](int x, int y) {
    packed[n++] = static_cast<uint32_t>(static_cast<uint16_t>(x)) << 16 | static_cast<uint16_t>(y);
  };
  if (row > 0) {
    const int16_t* f = pic.vectorField + 2 * (row - 1) * ctx.mbw;
    for (int c = 0; c < ctx.mbw && n < kMostVectors; c += step) add(f[2 * c], f[2 * c + 1]);
  } else if (pic.refSummary != nullptr) {
    for (int c = 0; c < ctx.mbw && n < kMostVectors; c += step)
      if (pic.refSummary[c].refIdx >= 0) add(pic.refSummary[c].mvx, pic.refSummary[c].mvy);
  }
  const Mv d = CommonestMv(packed, n);
  ctx.dominantMv[0] = static_cast<int16_t>(d.x);
  ctx.dominantMv[1] = static_cast<int16_t>(d.y);
}

// Candidates of the 16x16 search: this picture's 16x16 vectors of the neighbours, then the
// previous picture's vectors at and right of / below the co-located macroblock, then the
// picture's dominant vector: where the neighbours lie on flat ground that any vector matches,
// their vectors say nothing of a pan, and the search would otherwise lose it.
int CollectMvCandidates(const WorkerContext& ctx, const MacroblockRecord& mb, const InterPicture& pic, Mv* out) {
  int n = 0;
  const int col = mb.mbX / 16, row = mb.mbY / 16;
  auto field = [&](int c, int r) {
    const int16_t* v = pic.vectorField + 2 * (r * ctx.mbw + c);
    out[n++] = {v[0], v[1]};
  };
  if (col > 0) field(col - 1, row);
  if (row > 0) {
    field(col, row - 1);
    if (col > 0) field(col - 1, row - 1);
    if (col + 1 < ctx.mbw) field(col + 1, row - 1);
  }
  if (pic.refSummary != nullptr) {
    auto temporal = [&](int c, int r) {
      const MotionSummary& s = pic.refSummary[r * ctx.mbw + c];
      if (s.refIdx >= 0) out[n++] = {s.mvx, s.mvy};  // one reference: the scale factor is 1
    };
    temporal(col, row);
    if (col + 1 < ctx.mbw) temporal(col + 1, row);
    if (row + 1 < ctx.mbh) temporal(col, row + 1);
  }
  out[n++] = {ctx.dominantMv[0], ctx.dominantMv[1]};
  return n;
}

// Inlined where the shape is a constant, the choice of runs below folds away.
__attribute__((always_inline)) inline void SetMotion(MacroblockRecord& mb, int bx, int by, int bw, int bh, Mv mv) {
  // A partition's blocks are runs in coding order (quadrant by quadrant, each in raster order), so
  // each shape writes its runs with a constant count instead of mapping every block.
  auto set = [&](int first, auto count, int step) {
#pragma GCC unroll 16
    for (int k = 0; k < decltype(count)::value; ++k) {
      BlockItem& b = mb.blockInfo[first + k * step];
      b.refIdx = 0;
      b.mvx = static_cast<int16_t>(mv.x);
      b.mvy = static_cast<int16_t>(mv.y);
    }
  };
  using One = std::integral_constant<int, 1>;
  using Two = std::integral_constant<int, 2>;
  using Four = std::integral_constant<int, 4>;
  const int quadrant = 4 * ((by >> 1) * 2 + (bx >> 1));
  if (bw == 4 && bh == 4 && bx == 0 && by == 0) {
    set(0, std::integral_constant<int, 16>(), 1);
  } else if (bw == 4 && bh == 2 && bx == 0 && !(by & 1)) {
    set(4 * by, std::integral_constant<int, 8>(), 1);
  } else if (bw == 2 && bh == 4 && !(bx & 1) && by == 0) {
    set(2 * bx, Four(), 1);
    set(8 + 2 * bx, Four(), 1);
  } else if (bw == 2 && bh == 2 && !(bx & 1) && !(by & 1)) {
    set(quadrant, Four(), 1);
  } else if (bw == 2 && bh == 1 && !(bx & 1)) {
    set(quadrant + 2 * (by & 1), Two(), 1);
  } else if (bw == 1 && bh == 2 && !(by & 1)) {
    set(quadrant + (bx & 1), Two(), 2);
  } else if (bw == 1 && bh == 1) {
    set(kRasterToCoding[4 * by + bx], One(), 1);
  } else {
    for (int y = by; y < by + bh; ++y)
      for (int x = bx; x < bx + bw; ++x) set(kRasterToCoding[4 * y + x], One(), 1);
  }
}

// Where BlockAt finds the neighbours A, B, C and D of a partition, worked out per first block and
// width: the macroblock (0 this one, 1 left, 2 above, 3 above left, 4 above right; -1 a block not
// yet coded) and the block's coding index, so that the predictor looks them up instead of
// branching on the position.
struct NeighbourPlace {
  int8_t mb, block;
};
struct NeighbourPlaces {
  NeighbourPlace of[16][3][4];  // [4 by + bx][width / 2][A, B, C, D]
};
constexpr NeighbourPlace PlaceOf(int x, int y, int firstCoding) {
  if (y < 0) {
    const int8_t m = x < 0 ? 3 : (x >= 4 ? 4 : 2);
    return {m, static_cast<int8_t>(kRasterToCoding[12 + ((x + 4) & 3)])};
  }
  if (x < 0) return {1, static_cast<int8_t>(kRasterToCoding[4 * y + 3])};
  if (x >= 4 || kRasterToCoding[4 * y + x] >= firstCoding) return {-1, 0};
  return {0, static_cast<int8_t>(kRasterToCoding[4 * y + x])};
}
constexpr NeighbourPlaces MakeNeighbourPlaces() {
  NeighbourPlaces t{};
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx)
      for (int w = 0; w < 3; ++w) {
        const int bw = w == 0 ? 1 : 2 * w, first = kRasterToCoding[4 * by + bx];
        NeighbourPlace* p = t.of[4 * by + bx][w];
        p[0] = PlaceOf(bx - 1, by, first);
        p[1] = PlaceOf(bx, by - 1, first);
        p[2] = PlaceOf(bx + bw, by - 1, first);
        p[3] = PlaceOf(bx - 1, by - 1, first);
      }
  return t;
}
constexpr NeighbourPlaces kNeighbourPlaces = MakeNeighbourPlaces();

// Inlined where the shape is a constant, the shape's own rules are all that is left.
__attribute__((always_inline)) inline Mv Predict(const WorkerContext& ctx, const MacroblockRecord& mb, int bx, int by,
                                                 int bw, int shape) {
  const NeighbourPlace* place = kNeighbourPlaces.of[4 * by + bx][bw >> 1];
  const MacroblockRecord* up = &mb - ctx.RecordsPerRow();
  const MacroblockRecord* const records[5] = {&mb, &mb - 1, up, up - 1, mb.upRight};
  auto at = [&](NeighbourPlace p) -> NeighbourMv {
    if (p.mb < 0) return {false, -1, {0, 0}};
    const MacroblockRecord* m = records[p.mb];
    if (m->neighbourTag != mb.neighbourTag) return {false, -1, {0, 0}};
    const BlockItem& item = m->blockInfo[p.block];
    return {true, item.refIdx, {item.mvx, item.mvy}};
  };
  const NeighbourMv a = at(place[0]);
  NeighbourMv b = at(place[1]);
  NeighbourMv c = at(place[2]);
  if (!c.available) c = at(place[3]);
  if (shape == kShape16x8) {
    if (by == 0 && b.refIdx == 0) return b.mv;
    if (by != 0 && a.refIdx == 0) return a.mv;
  } else if (shape == kShape8x16) {
    if (bx == 0 && a.refIdx == 0) return a.mv;
    if (bx != 0 && c.refIdx == 0) return c.mv;
  }
  if (!b.available && !c.available && a.available) b = c = a;
  const int matches = (a.refIdx == 0) + (b.refIdx == 0) + (c.refIdx == 0);
  if (matches == 1) return a.refIdx == 0 ? a.mv : (b.refIdx == 0 ? b.mv : c.mv);
  return {Median(a.mv.x, b.mv.x, c.mv.x), Median(a.mv.y, b.mv.y, c.mv.y)};
}

template <int Shape>
void Search(WorkerContext& ctx, MacroblockRecord& mb, Searcher& s, SearchRequest& q, const Mv* cands, int n) {
  q.shape = Shape;
  q.pred = Predict(ctx, mb, q.bx, q.by, kShapeW[Shape], Shape);
  q.src = s.a.src + 4 * q.by * 16 + 4 * q.bx;
  MotionSearch<Shape>(s, q, cands, n);
  SetMotion(mb, q.bx, q.by, kShapeW[Shape], kShapeH[Shape], q.mv);
}

// Sub-partitions of quadrant k: 4x4 first; 8x4 and 4x8 only when 4x4 beat the 8x8 quadrant.
// Returns the change of the 8x8 cost and leaves the quadrant's block items at the choice.
int SearchSubPartitions(WorkerContext& ctx, MacroblockRecord& mb, Searcher& s, InterAnalysis& a, int k, int* code) {
  const int qx = 2 * (k & 1), qy = 2 * (k >> 1);
  const int c8 = a.p8x8[k].cost + a.lambda;
  auto run = [&](SearchRequest* r, int n, auto shapeConstant, int extra) {
    constexpr int shape = decltype(shapeConstant)::value;
    int total = extra;
    for (int j = 0; j < n; ++j) {
      r[j].bx = qx + (shape == kShape8x4 ? 0 : (shape == kShape4x8 ? j : (j & 1)));
      r[j].by = qy + (shape == kShape4x8 ? 0 : (shape == kShape8x4 ? j : (j >> 1)));
      const Mv first = j == 0 ? (shape == kShape4x4 ? a.p8x8[k].mv : a.sub4x4[k][0].mv) : Mv{0, 0};
      Search<shape>(ctx, mb, s, r[j], &first, j == 0 ? 1 : 0);
      total += r[j].cost;
    }
    return total;
  };
  using Shape4x4 = std::integral_constant<int, kShape4x4>;
  using Shape8x4 = std::integral_constant<int, kShape8x4>;
  using Shape4x8 = std::integral_constant<int, kShape4x8>;
  int e = run(a.sub4x4[k], 4, Shape4x4(), 5 * a.lambda);
  if (e >= c8) {
    SetMotion(mb, qx, qy, 2, 2, a.p8x8[k].mv);
    return 0;
  }
  *code = kSub4x4;
  const int f = run(a.sub8x4[k], 2, Shape8x4(), 3 * a.lambda);
  if (f < e) *code = kSub8x4, e = f;
  const int g = run(a.sub4x8[k], 2, Shape4x8(), 3 * a.lambda);
  if (g < e) *code = kSub4x8, e = g;
  const SearchRequest* chosen = *code == kSub4x4 ? a.sub4x4[k] : (*code == kSub8x4 ? a.sub8x4[k] : a.sub4x8[k]);
  for (int j = 0; j < (*code == kSub4x4 ? 4 : 2); ++j)
    SetPartitionMotion(mb, chosen[j].bx, chosen[j].by, kShapeW[chosen[j].shape], kShapeH[chosen[j].shape],
                       chosen[j].mv);
  return e - c8;
}

}  // namespace

MvLimits MvSearchLimits(int x, int y, int W, int H) {
  // The right limit keeps every read of the half-sample planes inside the columns they are built
  // for (up to 31 samples right of the picture) after the at most 15 integer steps.
  return {4 * std::max(-255, -(x + 16)), 4 * std::min(255, W - x), 4 * std::max(-255, -(y + 16)),
          4 * std::min(32, H + 16 - y)};
}

int MaxVerticalMv(int levelIdc) {
  if (levelIdc <= 0) return 512;  // beyond the table: the widest range
  if (levelIdc <= 10) return 64;
  if (levelIdc <= 20) return 128;
  if (levelIdc <= 30) return 256;
  return 512;
}

MvLimits WithinLevel(MvLimits l, int maxVerticalMv) {
  l.up = std::max(l.up, -4 * (maxVerticalMv - 16));
  l.down = std::min(l.down, 4 * (maxVerticalMv - 17));
  return l;
}

void NoteRowStart(WorkerContext& ctx, const MacroblockRecord& mb, const InterPicture& pic) {
  if (mb.mbX == 0) DominantMv(ctx, mb, pic);
}

void SetPartitionMotion(MacroblockRecord& mb, int bx, int by, int bw, int bh, Mv mv) {
  SetMotion(mb, bx, by, bw, bh, mv);
}

Mv PredictMv(const WorkerContext& ctx, const MacroblockRecord& mb, int bx, int by, int bw, int shape) {
  return Predict(ctx, mb, bx, by, bw, shape);
}

namespace {

// `median`: the 16x16 predictor, when known.
Mv SkipMv(const WorkerContext& ctx, const MacroblockRecord& mb, const Mv* median) {
  const NeighbourMv a = BlockAt(ctx, mb, -1, 0, 0), b = BlockAt(ctx, mb, 0, -1, 0);
  if (!a.available || !b.available) return {0, 0};
  if ((a.refIdx == 0 && a.mv == Mv{0, 0}) || (b.refIdx == 0 && b.mv == Mv{0, 0})) return {0, 0};
  return median != nullptr ? *median : PredictMv(ctx, mb, 0, 0, 4, kShape16x16);
}

}  // namespace

Mv PredictSkipMv(const WorkerContext& ctx, const MacroblockRecord& mb) { return SkipMv(ctx, mb, nullptr); }

const uint8_t* FetchLuma(const KernelTable& t, const ReferencePlanes& r, int x, int y, Mv mv, int shape, uint8_t* buf,
                         int* stride) {
  const LumaSources p = LocateLuma(r, x, y, mv);
  if (p.b == nullptr) {
    *stride = r.Stride();
    return p.a;
  }
  t.average[shape](buf, p.a, p.b, r.Stride());
  *stride = 16;
  return buf;
}

int AnalyseInterPartitions(WorkerContext& ctx, MacroblockRecord& mb, const InterPicture& pic, InterAnalysis& a,
                           int code[4]) {
  Searcher s(ctx.kernels, *pic.ref, a, ctx.encoderOption, mb.mbX, mb.mbY);
  a.limits = WithinLevel(MvSearchLimits(mb.mbX, mb.mbY, pic.W, pic.H), ctx.maxVerticalMv);
  code[0] = code[1] = code[2] = code[3] = kPart16x16;

  // 16x16, then P_Skip where its distortion is within its allowance of the searched vector's
  // cost and it leaves no residual; else the P_Skip vector in the searched one's place when its
  // distortion is no worse (it will carry levels, so it earns no allowance).
  Mv cands[kMaxCandidates];
  const int n = CollectMvCandidates(ctx, mb, pic, cands);
  a.p16.bx = a.p16.by = 0;
  Search<kShape16x16>(ctx, mb, s, a.p16, cands, n);
  int16_t* field = pic.vectorField + 2 * FieldIndex(ctx, mb);
  field[0] = static_cast<int16_t>(a.p16.mv.x);
  field[1] = static_cast<int16_t>(a.p16.mv.y);
  // The 16x16 search's predictor reads only the neighbours, as the P_Skip one does.
  a.skipMv = SkipMv(ctx, mb, &a.p16.pred);
  const Mv sk = a.skipMv;
  if (sk.x >= a.limits.left && sk.x <= a.limits.right && sk.y >= a.limits.up && sk.y <= a.limits.down) {
    // The search's final cost is the distortion at its vector plus that vector's cost (unless SAD
    // costs are asked for), so at the same vector the distortion is known.
    const bool known = sk == a.p16.mv && !(ctx.encoderOption & kOptionSadCosts);
    const int skipCost =
        known ? a.p16.cost - a.p16.mvCost : s.Distortion<kShape16x16>(a.p16, sk, s.t.cost, s.t.costOfAverage);
    // Chroma SATD at either vector, worked out once and only where luma leaves the choice open.
    int chromaAt[2] = {-1, -1};
    auto chroma = [&](int k) {
      if (chromaAt[k] < 0) chromaAt[k] = a.chromaCost(a.skippableUser, k == 0 ? sk : a.p16.mv);
      return chromaAt[k];
    };
    // Where the P_Skip vector is another than the searched one (zero along the top row, then
    // handed down through skipped neighbours), its chroma SATD must be no worse than the searched
    // vector's too: on a slow pan over flat luma the allowance otherwise held the picture still for
    // several pictures, the error then burst into coded macroblocks, and the larger allowance of a
    // coarser QP made the stream grow with it.
    const bool skipFits = skipCost <= a.p16.cost + a.skipAllowance &&
                          (sk == a.p16.mv || a.chromaCost == nullptr || chroma(0) <= chroma(1));
    if (a.skippable != nullptr && skipFits && a.skippable(a.skippableUser, sk)) {
      a.p16.mv = sk;
      SetMotion(mb, 0, 0, 4, 4, sk);
      return -1;
    }
    // Where luma barely tells the vectors apart (low contrast under noise), chroma does: the
    // P_Skip vector takes the searched one's place only when both together are no worse there.
    const int searched = a.p16.cost - a.p16.mvCost;
    if (searched >= skipCost &&
        (a.chromaCost == nullptr || sk == a.p16.mv || skipCost + chroma(0) <= searched + chroma(1))) {
      a.p16.shape = 7;
      a.p16.mv = sk;
      a.p16.mvCost = s.MvCost(sk, a.p16.pred);
      a.p16.cost = skipCost + a.p16.mvCost;
      SetMotion(mb, 0, 0, 4, 4, sk);
    }
  }
  const int b = a.p16.cost + kMbTypeBits16x16 * a.lambda;
  int best = b;
  if (a.p16.shape == 7 || a.restriction == 2 || (ctx.encoderOption & kOption16x16Only)) return best;

  // 8x8 quadrants; each searches from the 16x16 vector and the quadrants before it.
  Mv q[5] = {a.p16.mv};
  int d = kMbTypeBits8x8 * a.lambda;
  for (int k = 0; k < 4; ++k) {
    SearchRequest& r = a.p8x8[k];
    r.bx = 2 * (k & 1);
    r.by = 2 * (k >> 1);
    Search<kShape8x8>(ctx, mb, s, r, q, k + 1);
    q[k + 1] = r.mv;
    d += r.cost + a.lambda;
  }
  if (d < b) {
    code[0] = code[1] = code[2] = code[3] = kPart8x8;
    if (ctx.encoderOption & kOptionSub8x8)
      for (int k = 0; k < 4; ++k) d += SearchSubPartitions(ctx, mb, s, a, k, &code[k]);
    best = d;
  }
  if (best >= b + a.p8x8[1].mvCost + a.p8x8[2].mvCost) return best;

  // A second half is not searched once the first alone costs at least the best: no cost is
  // negative, so the pair cannot win. Nothing else reads what its search leaves: the other
  // partitioning's predictors read no block of the lower or right half, and the chosen
  // partitioning (or an intra type) writes every block's motion again.
  int e = kMbTypeBits16x8 * a.lambda;
  for (int k = 0; k < 2 && e < best; ++k) {
    SearchRequest& r = a.p16x8[k];
    r.bx = 0;
    r.by = 2 * k;
    const Mv c[3] = {a.p16.mv, a.p8x8[2 * k].mv, a.p8x8[2 * k + 1].mv};
    Search<kShape16x8>(ctx, mb, s, r, c, 3);
    e += r.cost;
  }
  if (e < best) {
    best = e;
    code[0] = kPart16x8;
  }
  int f = kMbTypeBits16x8 * a.lambda;  // P_L0_L0_8x16's is as long
  for (int k = 0; k < 2 && f < best; ++k) {
    SearchRequest& r = a.p8x16[k];
    r.bx = 2 * k;
    r.by = 0;
    const Mv c[3] = {a.p16.mv, a.p8x8[k].mv, a.p8x8[k + 2].mv};
    Search<kShape8x16>(ctx, mb, s, r, c, 3);
    f += r.cost;
  }
  if (f < best) {
    best = f;
    code[0] = kPart8x16;
  }
  return best;
}

}  // namespace marvolt

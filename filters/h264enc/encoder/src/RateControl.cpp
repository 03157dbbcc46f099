#include "RateControl.h"

#include <algorithm>
#include <cmath>

namespace marvolt {
namespace {

double Qscale(int qp) { return 0.85 * std::pow(2.0, (qp - 12) / 6.0); }
int64_t Budget(const RcPictureInfo& i) { return static_cast<int64_t>(i.bps / i.fps); }
int Period(const RcPictureInfo& i) { return i.idrInterval == 1 ? 20 : static_cast<int>(i.idrInterval); }
// The level after a picture of `bits`. Bits left unspent count for at most a second: content that
// cannot spend its budget even at QP 0 (colour bars, a still caption) left seconds of it, which
// the next costly scene then spent in a burst at QP 3-20, 11% over the target over ten seconds.
int64_t NextLevel(int64_t level, int64_t bits, const RcPictureInfo& i) {
  return std::max<int64_t>(level + bits - Budget(i), -static_cast<int64_t>(i.bps));
}
// The thresholds of OnePassQp, each explained where it is used.
constexpr int kSpreadPictures = 128;       // pictures past the period's end the bits left are spread over
constexpr double kLeastTarget = 128;       // a target of this many bits or fewer: QP 51
constexpr double kModelShare = 2;          // the model aims at half the target (the level pays the rest)
constexpr int kEasyShare = 4;              // easy: pictures under a quarter of their budget, bits unspent
constexpr int kEasyFallPastNewest = 18;    // how far an easy fall goes below the newest coded picture
constexpr int kFallPastNewest = 3;         // how far any other fall goes below it
constexpr int kCostlyAffordableShare = 4;  // a quarter of a second unspent lifts the seen floor
int WindowSize(int64_t seq) { return static_cast<int>(std::clamp<int64_t>((seq + 1) / 2, 1, RateControl::kWindow)); }
}  // namespace

// What the model calls a picture's complexity: its bits times the qscale it was coded at.
double RateControl::Complexity(const Slot& slot) { return Qscale(slot.qp) * static_cast<double>(slot.frameBits); }

// The bookkeeping that follows from a picture's bits, recorded or predicted: the excess of the
// period's IDR picture, the buffer level and the bits left in the period.
void RateControl::Account(Slot& slot, const Slot& prev, bool idr, const RcPictureInfo& info) {
  const int64_t B = Budget(info);
  slot.idrExcess = idr ? std::max<int64_t>(0, slot.frameBits - B) : prev.idrExcess;
  slot.bufferLevel = NextLevel(prev.bufferLevel, slot.frameBits, info);
  slot.gopBitsLeft =
      idr ? B * static_cast<int64_t>(info.idrInterval) - slot.bufferLevel : prev.gopBitsLeft - slot.frameBits;
}

// The floor a second try left, its hold and the cliff it answers end together (at an IDR picture
// or when the scene changes).
void RateControl::EndFloor() {
  retryFloor_ = floorHold_ = 0;
  floorHoldUntil_ = -1;
  cliffSeen_ = false;
}

// How far back the newest actual size is: the window's size at the stream start; after each IDR
// picture kWindow for the first 2 x (kLag + kWindow) pictures, then one more every second picture
// up to kLag. The first pictures of a new scene are decided from actual sizes only, as
// predictions would carry the old scene's complexity, and content that changes in its first
// second (a growing automaton) is learnt before it is predicted: with kLag from the eighth
// picture after a cut on, a clip of hard cuts every 20 pictures ran 38-56% over its rate.
int RateControl::Distance(int64_t seq, int frameNum) {
  if (seq < 2 * kWindow) return WindowSize(seq);
  return std::clamp((frameNum - 2 * kLag) / 2, kWindow, kLag);
}

int RateControl::SelectPictureQp(int64_t seq, const RcPictureInfo& info) {
  if (!info.cbr) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return decided_ == seq; });
    lastQp_ = info.fixedQp;
    ++decided_;
    cv_.notify_all();
    return info.fixedQp;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // In picture order, and only once the window's pictures are accounted for.
  cv_.wait(lock, [&] { return decided_ == seq && accounted_ >= seq - Distance(seq, info.frameNum) + 1; });
  if (info.idr) {
    ++gopCount_;
    prevGopQpSum_ = gopQpSum_;
    gopQpSum_ = 0;
    prevGopFrameCount_ = static_cast<int>(gopFrameCount_);
    gopFrameCount_ = 0;
    prevGopQpCount_ = gopQpCount_;
    gopQpCount_ = 0;
  }
  actual_ = seq - Distance(seq, info.frameNum);
  const int qp = OnePassQp(seq, info);
  slots_[seq % kRing].decidedQp = qp;
  slots_[seq % kRing].idr = info.idr;
  slots_[seq % kRing].underFloor = decisionFloor_ > 0;
  lastQp_ = qp;
  ++decided_;
  cv_.notify_all();
  return qp;
}

int RateControl::StartupQp(const RcPictureInfo& info) const {
  const double bpp = static_cast<double>(Budget(info)) / (static_cast<double>(info.width) * info.height);
  const struct {
    double limit;
    int qp;
  } table[] = {{0.02, 38}, {0.05, 36}, {0.08, 34}, {0.45, 30}, {0.63, 25}, {0.90, 20}, {1.08, 15}};
  for (const auto& row : table)
    if (bpp <= row.limit) return row.qp;
  return 10;
}

// Pictures decided but not yet recorded, up to `upTo`, get the sizes the recorded pictures'
// complexity gives at their decided QPs (an IDR picture the last recorded IDR's), and the buffer
// level and period bits those sizes make. Steady content is predicted closely; the control then
// sees its own in-flight decisions instead of swinging past the target while they are coded.
void RateControl::PredictInFlight(int64_t upTo, const RcPictureInfo& info) {
  double complexity = 0;
  int count = 0;
  for (int64_t j = actual_; j >= 0 && j > actual_ - kWindow; --j) {
    const Slot& slot = slots_[j % kRing];
    if (slot.idr) continue;
    complexity += Complexity(slot);
    ++count;
  }
  const double lastIdr = actual_ >= 0 ? slots_[actual_ % kRing].idrComplexity : 0;
  complexity = count > 0 ? complexity / count : lastIdr;
  const double idrComplexity = lastIdr > 0 ? lastIdr : complexity;
  for (int64_t j = actual_ + 1; j <= upTo; ++j) {
    const Slot& decided = slots_[j % kRing];
    const Slot prev = j > 0 ? At(j - 1) : Slot{};
    Slot& slot = predicted_[j % kRing];
    slot.idr = decided.idr;
    slot.qp = slot.decidedQp = decided.decidedQp;
    slot.frameBits = std::max<int64_t>(
        1, static_cast<int64_t>((decided.idr ? idrComplexity : complexity) / Qscale(decided.decidedQp)));
    slot.idrComplexity = prev.idrComplexity;
    Account(slot, prev, decided.idr, info);
  }
}

// What an IDR picture took over its budget is paid back evenly over its first kIdrPayback
// seconds: the part still unpaid is left out of the level the steps and the target see. Paid
// back with the next pictures, like any other excess, the first IDR picture of a pan over a
// photograph (QP 34, eight budgets) raised the QP by 3 over its first second, and the P
// pictures, which refine that picture, were 1.2 dB below the same rate spent evenly.
int64_t RateControl::IdrCredit(const Slot& last, int64_t seq, const RcPictureInfo& info) const {
  const int64_t span = std::min<int64_t>(Period(info), static_cast<int64_t>(kIdrPayback * info.fps));
  const int64_t left = span - (seq - lastIdr_) - 1;  // pictures of the span after this one
  if (left <= 0 || seq - WindowSize(seq) < lastIdr_) return 0;
  return last.idrExcess * left / span;
}

// The QPs the recent recorded P pictures bound (the last kSeen, a third of a second: what they
// cost tells of the content now). A picture over 1.5 times the aim (a budget at least) sets a
// floor above its QP; one under two thirds of the aim (a budget at most) a ceiling at its QP: they
// mark the steps of the size around the budget, while the level itself is the model's and the
// steps' to follow. The pictures right after an IDR picture, which refine it, say nothing of the
// others.
RateControl::SeenCosts RateControl::SeenAround(double aim, int64_t B) const {
  SeenCosts seen;
  const double costly = 1.5 * std::clamp(aim, static_cast<double>(B), 3.0 * B);
  for (int64_t j = actual_; j >= 1 && j > actual_ - kSeen; --j) {
    const Slot& slot = slots_[j % kRing];
    if (slot.idr || slots_[(j - 1) % kRing].idr) continue;
    // Far over, the floor goes a step higher for each halving the size needs at three steps a
    // halving (three steps at most): taken one step at a time, colour bars under light noise (four
    // budgets at QP 20, nothing at 25) climbed a step every eight pictures.
    const double over = static_cast<double>(slot.frameBits) / costly;
    if (over > 1) seen.floor = std::max(seen.floor, slot.qp + 1 + std::min(3, static_cast<int>(3 * std::log2(over))));
    if (1.5 * static_cast<double>(slot.frameBits) < std::min(aim, static_cast<double>(B)))
      seen.ceiling = std::min(seen.ceiling, slot.qp);
  }
  // Between a costly QP and a cheap one above it the size is no better known than that.
  seen.floor = std::min({seen.floor, seen.ceiling, 51});
  return seen;
}

// A P picture is coded again when it takes more than eight budgets, at a QP that aims at that
// limit. When the second try comes out far below it (under two budgets), the size falls off a
// cliff between the two QPs, which no size-against-qscale model foresees: on a scrolling
// automaton it grows 50-fold from QP 48 to 44, and the fall of easy content took every picture
// of that scene below the cliff, each coded twice. Such a second try leaves a floor for the P
// pictures after it: a little below its QP, which overshoots when the first came from far
// below (QP 0 to 50 on a cut from colour bars to the automaton), and above the QP that failed.
// Second tries near the limit (a zoom growing costly) leave none, as the model follows them.
// The floor steps down once the overshoot it answers is over (see below) and ends at the next IDR
// picture; only recorded pictures up to the decision's newest actual one count, so the
// decisions do not depend on the number of workers.
void RateControl::NoteSecondTries(const RcPictureInfo& info) {
  const int64_t B = Budget(info);
  constexpr int kFloorBelowRetry = 2;
  const int kFloorHold = static_cast<int>(info.fps), kFloorHoldMax = static_cast<int>(4 * info.fps);
  for (int64_t j = std::max({floorSeen_ + 1, actual_ - kRing + 1, lastIdr_ + 1}); j <= actual_; ++j) {
    const Slot& slot = slots_[j % kRing];
    if (slot.qp > slot.decidedQp && slot.frameBits < 2 * B) {
      retryFloor_ = std::max({retryFloor_, slot.decidedQp + 1, slot.qp - kFloorBelowRetry});
      // A picture decided under a floor that had stepped down, and coded again: the cliff is
      // still there, so the floor holds longer before it is tried again.
      if (slot.underFloor) floorHold_ = std::min(2 * floorHold_ + kFloorHold, kFloorHoldMax);
      floorHoldUntil_ = j + std::max(floorHold_, kLag);
      retrySeq_ = j;
      cliffQp_ = cliffSeen_ ? std::max(cliffQp_, slot.decidedQp) : slot.decidedQp;
      cliffSeen_ = true;
      sceneComplexity_ = 0;
    }
  }
  floorSeen_ = std::max(floorSeen_, actual_);
}

// The floor answers the content whose second try left it. The first pictures coded after that
// try tell what that content costs at the floor (the second try itself, the first of a scene
// with a poor reference, costs more than the content does); once the newest pictures are all a
// quarter as complex, the scene is another (a cut to an easy one) and the floor ends. Held on,
// with its hold doubled by a cliff the old scene had, it kept cut content at QP 45-51 for
// seconds on a tenth of its budget.
void RateControl::EndFloorWithItsScene() {
  auto complexityOf = [&](int64_t j) { return Complexity(slots_[j % kRing]); };
  if (cliffSeen_ && sceneComplexity_ == 0 && actual_ >= retrySeq_ + kSceneAfterRetry && actual_ < retrySeq_ + kRing) {
    for (int64_t j = retrySeq_ + 1; j <= retrySeq_ + kSceneAfterRetry; ++j) sceneComplexity_ += complexityOf(j);
    sceneComplexity_ /= kSceneAfterRetry;
  }
  if (cliffSeen_ && sceneComplexity_ > 0) {
    bool another = true;
    for (int64_t j = actual_ - kSceneAfterRetry + 1; j <= actual_; ++j)
      if (j <= retrySeq_ + kSceneAfterRetry || slots_[j % kRing].idr || 4 * complexityOf(j) >= sceneComplexity_)
        another = false;
    if (another) EndFloor();
  }
}

// The model's memory of what the content costs: the windows' complexities of the last kHistory
// decisions.
void RateControl::Remember(double complexity) {
  // A window four times cheaper than the model's memory is another scene (a cut from a costly
  // zoom to scrolling text): the memory starts again from it, or the text kept the zoom's QP
  // 50 for a second and a half on a tenth of its budget.
  const int kept = historyFull_ ? kHistory : historyPos_;
  if (kept > 0 && 4 * complexity * kept < historySum_) {
    historySum_ = 0;
    historyPos_ = 0;
    historyFull_ = false;
  }
  if (historyFull_) historySum_ -= qpHistory_[historyPos_];
  qpHistory_[historyPos_] = complexity;
  historySum_ += qpHistory_[historyPos_];
  ++historyPos_;
}

// The QP of the first picture of an IDR period.
int RateControl::IdrPictureQp(const Slot& last, int64_t level, int64_t windowAverage, const RcPictureInfo& info) const {
  const int64_t B = Budget(info);
  int qp;
  if (gopCount_ == 1)
    qp = StartupQp(info);
  else
    qp = (static_cast<int>(std::trunc(static_cast<double>(prevGopQpSum_) / std::max(prevGopQpCount_, 1u) + 0.5)) +
          lastQp_) /
         2;
  // The IDR picture and the P pictures of the second it opens must fit that second's bits and
  // what is over already: text scrolling over a plain ground costs a third of a budget a P
  // picture and fifteen budgets an IDR picture at the P pictures' QP, and with an IDR picture
  // every second the rate ran 10-30% over while the P pictures had nothing left to give. From
  // the last IDR picture's complexity, the QP rises (by 12 at most) until the picture fits in
  // what the second leaves, or in half of the second's bits when the P pictures leave less
  // (they pay for the rest through the level).
  const double idrComplexity = last.idrComplexity;
  if (gopCount_ > 1 && idrComplexity > 0) {
    const int64_t second = std::min<int64_t>(Period(info), static_cast<int64_t>(info.fps));
    const int64_t fit = std::max(second * B - level - (second - 1) * windowAverage, second * B / 2);
    const int needed = static_cast<int>(std::ceil(12 + 6 * std::log2(idrComplexity / static_cast<double>(fit) / 0.85)));
    qp = std::max(qp, std::min(needed, qp + 12));
  }
  qp = std::clamp(qp, minQp_, maxQp_);
  return qp;
}

// The QP the budget affords by what the recent recorded P pictures cost: from the lowest QP they
// were coded at, their mean size there doubling every six steps down. Easy content grows slower
// than that as the QP falls (still colour bars cost nothing more), so this QP is above the one it
// really affords and a descent bounded by it does not overshoot; the pictures right after an IDR
// picture, which refine it, cost more than the others and only raise it.
int RateControl::AffordableQp(int64_t B) const {
  double bits = 0;
  int lo = 52, count = 0;
  for (int64_t j = actual_; j >= 1 && j > actual_ - kSeen; --j) {
    const Slot& slot = slots_[j % kRing];
    if (slot.idr) continue;
    if (slot.qp < lo) bits = 0, count = 0, lo = slot.qp;
    if (slot.qp == lo) bits += static_cast<double>(slot.frameBits), ++count;
  }
  if (count == 0 || bits <= 0) return 52;
  return lo - static_cast<int>(std::floor(6 * std::log2(static_cast<double>(B) * count / bits)));
}

// The limits on falling below what the recent pictures were coded at.
int RateControl::NoBlindFall(int qp, int64_t seq, int affordable) const {
  // A fall below every QP the recent pictures were coded at is blind until one of them is back:
  // only kBlind pictures in flight may be below it; the rest wait at it. Eight pictures decided
  // blind past such a cliff (colour bars under light noise) cost two seconds of bits.
  int lowestSeen = 52;
  for (int64_t j = actual_; j >= 0 && j > actual_ - kLag; --j)
    if (!slots_[j % kRing].idr) lowestSeen = std::min(lowestSeen, slots_[j % kRing].qp);
  int blind = 0;
  for (int64_t j = actual_ + 1; j < seq; ++j)
    if (slots_[j % kRing].decidedQp < lowestSeen) ++blind;
  // While bits are unspent, what the seen pictures cost stands in for them down to the QP they
  // afford, kDescentBlind at most below them: waiting at the lowest seen QP, the fall of bars under
  // captions went back up every third picture and took four seconds from QP 30 to the QP of their
  // budget.
  const int wait = std::max(affordable, lowestSeen - kDescentBlind);
  if (lowestSeen <= 51 && blind >= kBlind) qp = std::max(qp, std::min(lowestSeen, wait));
  // Content whose size fell off a cliff (a second try left a floor) falls below what was seen at
  // most halfway down to the highest QP a picture blew up at: the floor's own steps and the fall
  // of cheap pictures went blind past the cliff, and a news ticker over noisy bars, free at QP 29
  // and ten budgets a picture at 19, was coded twice there and then held above the cliff for
  // seconds, 40-60% under the rate. Halving the distance, the cliff is found in a few tries.
  if (cliffSeen_ && lowestSeen <= 51) qp = std::max(qp, lowestSeen - std::max(1, (lowestSeen - cliffQp_) / 2));
  return qp;
}

int RateControl::OnePassQp(int64_t seq, const RcPictureInfo& info) {
  ++gopFrameCount_;
  decisionFloor_ = 0;
  const int64_t B = Budget(info);
  // The window: the picture n back and the n - 1 before it.
  const int n = WindowSize(seq);
  const int64_t s = seq - n;
  bool filled = s - (n - 1) >= 0;
  if (filled && s > actual_) PredictInFlight(s, info);
  int64_t sum = 0;
  // The window's complexity, qscale x bits, each picture at the QP it was coded at: the QP of the
  // previous decision, which the model once used, differs from theirs by up to 3 a picture, and
  // while the QP climbed after an expensive start its entries stayed in the history and held the
  // rate a third under the target.
  double complexity = 0;
  // An IDR picture in a P picture's window is left out when the window holds a P picture too: no
  // P picture costs what it does, and counted, it made the P pictures of the first second look
  // like several budgets each (the window holds the IDR picture for pictures 1, 3, 5 and 7),
  // which raised the QP by 3 on a pan over a photograph, 2 dB below the same rate spent evenly.
  int counted = 0;
  bool skipIdr = false, idrCounted = false;
  for (int k = 0; filled && !info.idr && k < n; ++k)
    if (!At(s - k).idr) skipIdr = true;
  for (int k = 0; filled && k < n; ++k) {
    const Slot& slot = At(s - k);
    if (slot.frameBits == 0) filled = false;
    if (skipIdr && slot.idr) continue;
    idrCounted = idrCounted || slot.idr;
    sum += slot.frameBits;
    complexity += Complexity(slot);
    ++counted;
  }
  complexity /= std::max(counted, 1);
  // A picture of the window that had to be coded again at a higher QP (it would have taken more
  // than a quarter of a second of bits) shows where the QP must be now: the steps start there,
  // not from the last decision, which came too late for the new content.
  int base = lastQp_;
  // The recorded pictures since the window's oldest count too: with pictures in flight the
  // window may be all predictions, which were coded at no other QP than decided.
  for (int64_t j = std::max<int64_t>(s - (n - 1), 0); filled && j <= actual_; ++j) {
    const Slot& slot = slots_[j % kRing];
    if (slot.qp > slot.decidedQp) base = std::max(base, slot.qp);
  }
  if (info.idr) {
    lastIdr_ = seq;
    EndFloor();
  }
  NoteSecondTries(info);
  EndFloorWithItsScene();
  int floor = info.idr ? 0 : retryFloor_;
  base = std::max(base, floor);
  // Above the upper bound too: held at the bound, every picture of a costly scene (a cellular
  // automaton after a poor IDR picture) was coded twice, at the bound and again near QP 50.
  if (filled && base > maxQp_) maxQp_ = base;
  if (!filled) {
    if (gopCount_ == 1) startupQp_ = StartupQp(info);
    return startupQp_;
  }
  const Slot& last = At(s);
  int64_t level = last.bufferLevel, bitsLeft = last.gopBitsLeft;
  const int64_t windowAverage = sum / std::max(counted, 1);
  const int frameIndex = info.frameNum + 1;
  if (!(frameIndex == 2 || (frameIndex == 1 && gopCount_ == 1))) Remember(complexity);
  int qp;
  if (frameIndex == 1) {
    qp = IdrPictureQp(last, level, windowAverage, info);
  } else {
    level += windowAverage - B;
    // With IDR pictures a second or two apart, each period pays for its own IDR picture: the
    // IDR picture's excess still enters the level over the period (see IdrCredit), and the level
    // is paid back by the period's end (over half a second at least). Paid back over a second
    // after each picture, text and pans with an IDR picture a second ran 5-10% over, every IDR
    // picture's excess still unpaid when the next one came.
    const bool shortPeriods = Period(info) <= 2 * info.fps;
    level -= IdrCredit(last, seq, info);
    const double payback =
        shortPeriods ? std::max<double>(Period(info) - frameIndex + 1, info.fps / 2) : static_cast<double>(info.fps);
    bitsLeft -= windowAverage;
    // The level is paid back over about two seconds: spread over the rest of the period and 128
    // pictures more, as the model alone has it, a second over at the start was still 10% over
    // the target ten seconds later, once the model's estimate of the content was right.
    const double target =
        static_cast<double>(B) +
        static_cast<double>(kSpreadPictures * B + bitsLeft) /
            static_cast<double>(static_cast<unsigned>(Period(info) + kSpreadPictures + 1 - frameIndex)) -
        static_cast<double>(level) / payback;
    int model;
    if (target <= kLeastTarget) {
      model = 51;
    } else {
      // With no history yet (the first P picture) the window's own complexity stands in for it,
      // rather than keeping the start-up QP that content of unknown cost was coded at.
      const double mean =
          !historyFull_ && historyPos_ == 0 ? complexity : historySum_ / (historyFull_ ? kHistory : historyPos_);
      // No constant is added to the qscale: at low QPs (qscale near 2) a fixed + 0.5 raised the
      // model QP by about 2 and left high rates 15% short.
      model = static_cast<int>(std::trunc(12 + 6 * std::log2((kModelShare * mean / target) / 0.85)));
    }
    const int64_t f = info.bps;
    // Pictures under a quarter of their budget with bits unspent (still content, colour bars):
    // their size hardly grows as the QP falls, so the model, which expects it to double every 6
    // steps, held the fall to a step or two a picture and left bars at QP 6-14 for a second, 5-10
    // dB below x264 at the same rate. The QP falls by 12 a picture there, past the model, and the
    // lower bound opens. By 6, the bars took six pictures from the start-up QP to 0, and those
    // pictures, the worst of the clip, cost 0.9 dB over the whole (as much on a pan's still
    // stretches); the fall stops at the first picture that is not under a quarter of its budget.
    const bool easy = kEasyShare * windowAverage < B && level < 0;
    // The floor a second try left answers that picture's overshoot, and no more: it steps down by
    // one a picture while the level is under zero or the newest coded picture took under its
    // budget. Held up to the next IDR picture (or for four seconds), it kept the easy scenes after
    // a cut at QP 49-51 on a quarter of their budget, 31% under the target. It holds for kLag
    // pictures after a second try, the time the decisions take to see it; where a step down meets
    // the cliff again, for longer (a second, doubling up to four) before the next step, so that
    // content with a cliff is not coded twice every few pictures.
    const Slot& newest = slots_[actual_ % kRing];
    if (retryFloor_ > 0 && seq > floorHoldUntil_ && (level <= 0 || newest.frameBits < B))
      floor = retryFloor_ = retryFloor_ - 1;
    const int up = LargestRise(level, windowAverage, idrCounted, seq, info);
    const int down = LargestFall(easy, level, windowAverage, target, shortPeriods, info);
    // The QP's overrides, in this order: (1) the model within the steps of one picture (an easy
    // fall past it); (2) the descent to the QP the budget affords; (3) what the recent pictures
    // cost, and the floor a second try left; (4) no blind fall; (5) the moving bounds.
    // (1) The fall past the model goes at most 18 below the newest coded picture: the pictures in
    // between fell blind, and a cut from a cheap scene at QP 48 to a costly one took four of
    // them down to QP 10, eight budgets each (38% over the target with an IDR picture a second).
    // Other falls go at most 3 below it: falling 3 a picture blind, noise under colour bars (free
    // at QP 28, five budgets a picture at QP 20) swung between QP 18 and 34 every twenty pictures.
    const int lowest = std::max(base - down, newest.qp - (easy ? kEasyFallPastNewest : kFallPastNewest));
    qp = std::clamp(easy ? lowest : std::clamp(model, std::min(lowest, base), base + up), floor, 51);
    // (2) The descent: while bits are unspent and the recorded pictures afford a lower QP, the fall
    // grows by a step each picture (up to kDescentStep) and stops at that QP. Bars under scrolling
    // captions, a third of a budget at the start-up QP 30 and one at QP 15, fell a step every two
    // or three pictures (the model, which expects the size to double every six steps, and the
    // steps above hold it): QP 22 a second in, QP 12 after four seconds of bits saved, 2 dB
    // below x264 at the same rate.
    const int affordable = AffordableQp(B);
    const bool descent = !easy && level < 0 && affordable < base;
    descentStep_ = descent ? std::min(descentStep_ + 1, kDescentStep) : 0;
    if (descent) qp = std::min(qp, std::max(affordable, base - descentStep_));
    // (3) What the recent pictures cost where they were coded bounds the QP whatever the model says:
    // light noise costs nothing above QP 18 and several budgets a picture below 16, a cliff no
    // size-against-qscale model follows, and the control swung across it, 12% over the target.
    const double aim = static_cast<double>(B) - static_cast<double>(level) / info.fps;
    const SeenCosts seen = SeenAround(aim, B);
    // With a quarter of a second unspent, costly pictures are affordable, and coded at their
    // costly QP they give the references the next pictures need: an automaton, held above its
    // cliff, cost three budgets a picture six steps below it, coded there all along one.
    qp = std::max({std::min(qp, seen.ceiling), level < -(f / kCostlyAffordableShare) ? 0 : seen.floor, floor});
    // (4) and (5).
    qp = NoBlindFall(qp, seq, !easy && level < 0 ? affordable : 52);
    decisionFloor_ = floor;
    qp = WithinMovingBounds(qp, level, easy, info);
  }
  if (historyPos_ >= kHistory) {
    historyPos_ = 0;
    historyFull_ = true;
  }
  gopQpSum_ += static_cast<unsigned>(qp);
  ++gopQpCount_;
  return qp;
}

// How far the QP may rise over the last decision in one picture. Steps are allowed once the level
// is an eighth of a second off (a sixteenth for pictures twice the budget); wider gates let the
// level drift by half a second, 5% over 10 s. Gated on the window's pictures alone, IDR pictures
// every second paid for by P pictures just under their budget held the QP while the level crept
// up, 8-10% over the target.
int RateControl::LargestRise(int64_t level, int64_t windowAverage, bool idrCounted, int64_t seq,
                             const RcPictureInfo& info) {
  const int64_t B = Budget(info), f = info.bps;
  if (level > f)  // a second over: the full step (at four seconds, cuts to noise ran 3x over)
    return 3;
  if (windowAverage > 2 * B && level > f / 4 && !idrCounted && seq >= 2 * kLag)
    // A quarter of a second over and still twice the budget a picture: a cut to a costly scene
    // (a zoom under light noise) rose a step a picture and spent two seconds of bits.
    return 3;
  if (windowAverage > 2 * B) return level > f / 16 ? 1 : 0;
  return level > f / 8 ? 1 : 0;
}

// How far the QP may fall below the last decision in one picture (see `easy` in OnePassQp).
int RateControl::LargestFall(bool easy, int64_t level, int64_t windowAverage, double target, bool shortPeriods,
                             const RcPictureInfo& info) {
  const int64_t B = Budget(info), f = info.bps;
  if (easy) return 12;
  if (level < -f || 8 * windowAverage < target)  // a second under, or a quarter of the aim
    return 3;
  if (windowAverage > B) return level < -(f / 8) ? 1 : 0;
  if (windowAverage > B / 2) return level < f / 8 ? 1 : 0;
  // Cheap pictures: with short periods no fall while an eighth of a second over (it held text at
  // QP 17 two seconds over with an IDR picture a second).
  return level < (shortPeriods ? f / 8 : 2 * f) ? 1 : 0;
}

// The moving upper and lower bounds of the QP, which follow the decisions they bound.
int RateControl::WithinMovingBounds(int qp, int64_t level, bool easy, const RcPictureInfo& info) {
  const int64_t f = info.bps;
  if (qp >= maxQp_) {
    qp = maxQp_;
    ++maxQpHold_;
  } else {
    // The bound returns towards its rest value only when the QP is a whole step away from it:
    // a bound relaxed after pictures held at it would otherwise snap back at the next picture.
    if (qp + 3 < maxQp_) maxQp_ = std::max(maxQp_ - 3, 38);
    maxQpHold_ = 0;
  }
  if (maxQpHold_ > 4 * info.fps) {
    maxQp_ = std::min(maxQp_ + 3, 51);
    maxQpHold_ = 0;
  }
  // A quarter of a second of bits over the budget opens the upper bound: on hard content (noise,
  // a zoom, cuts) a bound held for seconds let the rate run 40-65% over the target.
  if (level > f / 4) {
    maxQp_ = 51;
    maxQpHold_ = 0;
  }
  if (qp <= minQp_) {
    qp = minQp_;
    ++minQpHold_;
  } else {
    if (qp - 2 > minQp_) minQp_ = std::min(minQp_ + 2, 14);
    minQpHold_ = 0;
  }
  if (minQpHold_ > info.fps) {
    minQp_ = std::max(minQp_ - 2, 0);
    minQpHold_ = 0;
  }
  // And a quarter of a second unspent opens the lower bound: easy content (colour bars) stayed
  // far above the quality the rate pays for while the bound fell by 2 a second.
  if (level < -(f / 4) || easy) {
    minQp_ = 0;
    minQpHold_ = 0;
  }
  return qp;
}

// The stream's first picture takes the start-up QP, which knows the bits per sample and nothing
// of the content. Where it came out under half of kFirstAim budgets, the budget could have paid
// for far more: colour bars under a caption took a tenth to a third of a budget at the start-up QP
// 30-34 (50-53 dB), bars under four captions (tick) two budgets at QP 34 (41 dB), and the P
// pictures, which refine that picture a step or two at a time, stayed below their later quality
// for one to two seconds: those pictures were three quarters of the clips' squared error, 2.4 and
// 7 dB (bars at 720p and 1080p) and 2 dB (tick at 1080p) below x264, whose first pictures took
// QP 0 and 9. The picture is coded again towards kFirstAim budgets, a third of what a buffer of
// a second holds, which the level then pays back like any IDR picture's excess: the first time
// at six steps per doubling of its size, which the most ordinary content grows by, so that the
// try does not overshoot much; then at the pace measured between the two tries, as easy content
// grows far slower (24 steps a doubling at most, so that what was measured on little growth does
// not take the last try to QP 0 blindly). Aiming at 10 budgets, tick at 1080p took QP 3 and then
// paid for it for seconds, 2.7 dB below aiming at 8.
int RateControl::FirstPictureAgainQp(const FirstTry& now, const FirstTry& before, int tries,
                                     const RcPictureInfo& info) {
  constexpr double kFirstAim = 8;  // budgets a try aims at
  constexpr int kFirstTries = 3;   // tries at most, the first included
  constexpr double kStepsPerDoubling = 6, kMostStepsPerDoubling = 24;
  const int64_t B = Budget(info);
  const double bits = 8.0 * static_cast<double>(now.bytes);
  if (!info.cbr || tries >= kFirstTries || now.qp <= 0 || 2 * bits >= kFirstAim * static_cast<double>(B)) return -1;
  double steps = kStepsPerDoubling;
  if (before.qp > now.qp && before.bytes > 0 && now.bytes > before.bytes)
    steps = std::clamp((before.qp - now.qp) / std::log2(static_cast<double>(now.bytes) / before.bytes),
                       kStepsPerDoubling, kMostStepsPerDoubling);
  else if (before.qp > now.qp)
    steps = kMostStepsPerDoubling;  // no growth at all measured
  const double doublings = std::log2(kFirstAim * static_cast<double>(B) / std::max(bits, 8.0));
  return std::max(0, now.qp - std::max(1, static_cast<int>(std::floor(steps * doublings))));
}

void RateControl::RecordPicture(int64_t seq, const RcPictureInfo& info, int64_t bytes, int qp) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return accounted_ == seq; });
  Slot& slot = slots_[seq % kRing];
  const Slot prev = seq > 0 ? slots_[(seq - 1) % kRing] : Slot{};
  slot.frameBits = 8 * bytes;
  slot.qp = qp;
  slot.idrComplexity = info.idr ? Complexity(slot) : prev.idrComplexity;
  Account(slot, prev, info.idr, info);
  // The first picture coded again lower (see FirstPictureAgainQp): the next decisions start from
  // its QP, and the lower bound lets them. From the decision instead, the second picture of the
  // colour bars took QP 29 over a first picture at QP 0, and the caption's blocks lost 30 dB.
  if (seq == 0 && qp < slot.decidedQp) {
    lastQp_ = qp;
    minQp_ = std::min(minQp_, qp);
  }
  ++accounted_;
  cv_.notify_all();
}

}  // namespace marvolt

// The one-pass control on content of a known cost, size = C / qscale(QP): hard content (QP 38, the
// upper bound's rest value, gives 2.5 budgets a picture) is held near the target, and easy content
// (QP 0 gives a tenth of the budget) reaches QP 0 within a second.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "RateControl.h"

namespace marvolt {
namespace {

double Qscale(int qp) { return 0.85 * std::pow(2.0, (qp - 12) / 6.0); }

constexpr unsigned kBps = 2000000;
constexpr int64_t kBudgetBytes = kBps / 25 / 8;

// A picture of the 1280 x 720 stream at 2 Mbit/s and 25 pictures a second, one IDR period of 250;
// frame number 0 is its IDR picture.
RcPictureInfo Picture720(int frameNum) {
  return RcPictureInfo{true, 26, kBps, 25.0, 250, 1280, 720, frameNum == 0, frameNum};
}

struct ModelRun {
  double rate = 0;
  int maxQp = 0, firstZero = -1;
};

// 10 s (or `pictures`) at 25 pictures a second, 1280 x 720 at 2 Mbit/s, one IDR period. The size
// falls as qscale^-alpha: 1 for ordinary content, more for noise, whose cost explodes at low QPs.
ModelRun EncodeModel(double budgetsAtQp, int qp, double alpha = 1, int pictures = 250) {
  RateControl rc;
  const double B = kBps / 25.0;
  const double C = budgetsAtQp * B * Qscale(qp);
  ModelRun run;
  double bits = 0;
  for (int seq = 0; seq < pictures; ++seq) {
    const RcPictureInfo info = Picture720(seq);
    const int q = rc.SelectPictureQp(seq, info);
    const double size = C / Qscale(qp) * std::pow(Qscale(qp) / Qscale(q), alpha);
    rc.RecordPicture(seq, info, static_cast<int64_t>(size / 8), q);
    bits += size;
    run.maxQp = std::max(run.maxQp, q);
    if (q == 0 && run.firstZero < 0) run.firstZero = seq;
  }
  run.rate = bits * 25 / pictures;
  return run;
}

TEST(RateControlModel, HardContentStaysNearTheTarget) {
  const ModelRun hard = EncodeModel(2.5, 38);
  EXPECT_NEAR(hard.rate, 2000000, 0.10 * 2000000);
  EXPECT_GT(hard.maxQp, 38);  // the upper bound opened
}

// Noise at 720p and 2 Mbit/s: the start-up QP 30 gives thirteen budgets a picture. The control
// once held the rate a third under the target for the whole clip, because the QP it took for the
// window's pictures was the last decision, not theirs, and the history kept those entries.
TEST(RateControlModel, NoiseFromAnExpensiveStartEndsNearTheTarget) {
  const ModelRun noise = EncodeModel(13, 30, 2.0, 125);
  EXPECT_NEAR(noise.rate, 2000000, 0.10 * 2000000);
}

// Colour bars: a twentieth of the budget at QP 0. One step a picture held them at QP 6-14 for a
// second, 5-10 dB below what x264 gave at the same rate; x264 reaches QP 0 by the eighth picture.
TEST(RateControlModel, EasyContentReachesQpZeroWithinEightPictures) {
  for (double budgets : {0.1, 0.05}) {
    const ModelRun easy = EncodeModel(budgets, 0);
    EXPECT_GE(easy.firstZero, 0) << budgets;
    EXPECT_LE(easy.firstZero, 8) << budgets;
  }
}

// The start-up pictures are the worst of a still clip, and each one counts: from the start-up
// QP 30 the fall of 6 a picture took five pictures to QP 0, 0.9 dB over the colour bars' whole
// clip. It falls by 12 now; content a little costlier (half a budget) falls no faster than before.
TEST(RateControlModel, EasyContentReachesQpZeroByTheThirdPicture) {
  EXPECT_LE(EncodeModel(0.05, 0).firstZero, 3);
  EXPECT_EQ(-1, EncodeModel(0.5, 30, 1, 4).firstZero);
}

// Every P picture is coded again at QP 49 (the encoder does so with pictures past eight budgets)
// and then takes its budget, so the level stays near zero. The decisions follow those QPs: held
// at the upper bound's rest value 38, every picture had been coded twice.
TEST(RateControlModel, DecisionsFollowPicturesCodedAgainAboveTheBound) {
  RateControl rc;
  int lastDecision = 0;
  for (int seq = 0; seq < 25; ++seq) {
    const RcPictureInfo info = Picture720(seq);
    lastDecision = rc.SelectPictureQp(seq, info);
    rc.RecordPicture(seq, info, seq == 0 ? 3 * kBudgetBytes : kBudgetBytes, seq == 0 ? lastDecision : 49);
  }
  EXPECT_GE(lastDecision, 45);
}

// A scrolling automaton: a tenth of a budget at QP 47 and above, thirty budgets below, a cliff no
// model of size against qscale foresees. The encoder codes a P picture past eight budgets again
// (here at QP 49). The easy content's fall took every picture below the cliff again and again,
// each coded twice (26 of 50); the QP of the second tries is a floor for the pictures after them.
// The floor steps down once to see whether the cliff is still there (the pictures decided before
// the answer comes back are coded twice too), then holds for a second, doubling, before it tries
// again.
TEST(RateControlModel, PicturesCodedAgainLeaveAFloor) {
  RateControl rc;
  int twice = 0;
  for (int seq = 0; seq < 50; ++seq) {
    const RcPictureInfo info = Picture720(seq);
    const int qp = rc.SelectPictureQp(seq, info);
    const bool over = seq > 0 && qp < 47;
    twice += over ? 1 : 0;
    rc.RecordPicture(seq, info, over ? kBudgetBytes : kBudgetBytes / 10, over ? 49 : qp);
  }
  // The start-up QP 30 is below the cliff; the first pictures are decided before a size is back.
  EXPECT_LE(twice, 5);
}

// A cut from colour bars (QP 0) to an automaton: its first pictures are coded again at QP 49 and
// come out at one budget, which leaves a floor. Then the scene turns easy (a twentieth of a budget
// at QP 30). The floor answered those pictures' overshoot and no more: held for four seconds, it
// kept the easy scene at QP 47-49 on a fraction of its budget. No second or more at QP 45 or
// above while under budget, and the easy scene ends well under QP 45.
TEST(RateControlModel, AFloorLastsOnlyAsLongAsTheOvershoot) {
  RateControl rc;
  const double B = kBps / 25.0;
  const int cut = 50, easy = 56, pictures = 200;
  int run = 0, longest = 0, last = 0;
  double runBits = 0;
  for (int seq = 0; seq < pictures; ++seq) {
    const RcPictureInfo info = Picture720(seq);
    const int decided = rc.SelectPictureQp(seq, info);
    int qp = decided;
    double size;
    if (seq < cut) {
      size = 0.05 * B * Qscale(0) / Qscale(decided);
    } else if (seq < easy) {
      qp = std::max(decided, 49);  // past eight budgets below QP 49: coded again there
      size = B;
    } else {
      size = 0.05 * B * Qscale(30) / Qscale(decided);
    }
    rc.RecordPicture(seq, info, static_cast<int64_t>(size / 8), qp);
    if (seq >= easy && qp >= 45) {
      ++run;
      runBits += size;
      if (runBits < run * B) longest = std::max(longest, run);
    } else {
      run = 0;
      runBits = 0;
    }
    last = qp;
  }
  EXPECT_LT(longest, 25);
  EXPECT_LT(last, 40);
}

// A pan over a photograph: the IDR picture takes eight budgets at the start-up QP 30, the P
// pictures, which refine it, most of one. Its excess is paid back over two seconds and it is left
// out of the P pictures' windows: counted in their average and paid with the next pictures, it
// raised the QP by 4 in the first second (2 dB below the same rate spent evenly on the real pan).
// Over five seconds (a clip, not a whole period) the rate stays near the target.
TEST(RateControlModel, AnIdrPictureIsPaidBackOverTwoSeconds) {
  RateControl rc;
  const double B = kBps / 25.0;
  int firstSecondMax = 0, firstSecondMin = 51;
  double bits = 0;
  for (int seq = 0; seq < 125; ++seq) {
    const RcPictureInfo info = Picture720(seq);
    const int qp = rc.SelectPictureQp(seq, info);
    const double size = (seq == 0 ? 8.0 : 0.9) * B * Qscale(30) / Qscale(qp);
    rc.RecordPicture(seq, info, static_cast<int64_t>(size / 8), qp);
    bits += size;
    if (seq < 25) firstSecondMax = std::max(firstSecondMax, qp);
    if (seq < 25) firstSecondMin = std::min(firstSecondMin, qp);
  }
  EXPECT_LE(firstSecondMax, 31);
  EXPECT_GE(firstSecondMin, 28);
  EXPECT_NEAR(bits * 25 / 125, kBps, 0.10 * kBps);
}

// Pictures in flight: a decision may not wait for the sizes of the pictures coded beside it, so
// those are predicted. Run `late` records each picture only when the control's distance forces
// it (as many pictures in flight as it allows), run `early` right after its decision; the QPs
// must be the same, or the stream would depend on the number of workers. The clip cuts to
// content four times as costly (an IDR picture) halfway; both halves hold the rate.
TEST(RateControlModel, PicturesInFlightChangeNoDecision) {
  EXPECT_EQ(1, RateControl::Distance(0, 0));
  EXPECT_EQ(4, RateControl::Distance(7, 7));
  EXPECT_EQ(RateControl::kWindow, RateControl::Distance(300, 0));
  EXPECT_EQ(RateControl::kWindow, RateControl::Distance(300, 2 * RateControl::kLag));
  EXPECT_EQ(RateControl::kLag, RateControl::Distance(300, 4 * RateControl::kLag));
  const double B = kBps / 25.0;
  const int pictures = 500, cut = 250;
  auto run = [&](bool late, double* rates) {
    RateControl rc;
    std::vector<int> qps(pictures);
    std::vector<RcPictureInfo> infos;
    int64_t recorded = 0;
    double bits[2] = {0, 0};
    auto record = [&](int64_t j) {
      const double C = (j < cut ? 2.0 : 8.0) * B * Qscale(30);
      const double size = C / Qscale(qps[static_cast<size_t>(j)]);
      rc.RecordPicture(j, infos[static_cast<size_t>(j)], static_cast<int64_t>(size / 8), qps[static_cast<size_t>(j)]);
      bits[j < cut ? 0 : 1] += size;
    };
    for (int seq = 0; seq < pictures; ++seq) {
      const int frameNum = seq < cut ? seq : seq - cut;
      infos.push_back(Picture720(frameNum));
      const int64_t needed = late ? seq - RateControl::Distance(seq, frameNum) + 1 : seq;
      while (recorded < needed) record(recorded++);
      qps[static_cast<size_t>(seq)] = rc.SelectPictureQp(seq, infos.back());
    }
    while (recorded < pictures) record(recorded++);
    rates[0] = bits[0] * 25 / cut;
    rates[1] = bits[1] * 25 / (pictures - cut);
    return qps;
  };
  double earlyRates[2], lateRates[2];
  EXPECT_EQ(run(false, earlyRates), run(true, lateRates));
  EXPECT_NEAR(lateRates[0], kBps, 0.10 * kBps);
  EXPECT_NEAR(lateRates[1], kBps, 0.10 * kBps);
}

// Pictures coded as many at once as the control allows (each recorded only when a decision needs
// it), sizes in budgets from `budgets(qp, seq)`, IDR pictures every `idr`: the rate in budgets.
// Like the encoder, a P picture past eight budgets is coded again, six steps higher for each
// halving it needs (counted in `codedAgain`); `coded` gets each picture's QP and size in budgets.
struct Coded {
  int qp;
  double budgets;
};
template <typename Budgets>
double RunInFlight(Budgets budgets, unsigned idr, int pictures, int* codedAgain = nullptr,
                   std::vector<Coded>* coded = nullptr) {
  RateControl rc;
  const double B = kBps / 25.0;
  std::vector<int> qps;
  std::vector<RcPictureInfo> infos;
  int64_t recorded = 0;
  double bits = 0;
  auto record = [&](int64_t j) {
    int qp = qps[static_cast<size_t>(j)];
    if (!infos[static_cast<size_t>(j)].idr && budgets(qp, j) > 8) {
      while (qp < 51 && budgets(qp, j) > 8)
        qp = std::min(51, qp + static_cast<int>(std::ceil(6 * std::log2(budgets(qp, j) / 8))));
      if (codedAgain) ++*codedAgain;
    }
    const double size = budgets(qp, j) * B;
    if (coded) coded->push_back({qp, size / B});
    rc.RecordPicture(j, infos[static_cast<size_t>(j)], static_cast<int64_t>(size / 8), qp);
    bits += size;
  };
  for (int seq = 0; seq < pictures; ++seq) {
    const int frameNum = static_cast<int>(seq % idr);
    infos.push_back(RcPictureInfo{true, 26, kBps, 25.0, idr, 1280, 720, frameNum == 0, frameNum});
    const int64_t needed = seq - RateControl::Distance(seq, frameNum) + 1;
    while (recorded < needed) record(recorded++);
    qps.push_back(rc.SelectPictureQp(seq, infos.back()));
  }
  while (recorded < pictures) record(recorded++);
  return bits / B / pictures;
}

// Light noise: quantised away above QP 18 (a tenth of a budget), and a budget and more below,
// growing fast (four budgets at QP 15). The control swung across that cliff with eight pictures
// in flight at its foot each time, 12% over the target at an IDR period of 10 s.
TEST(RateControlModel, LightNoiseHoldsTheRate) {
  auto noise = [](int qp, int64_t seq) {
    if (seq % 250 == 0) return 6.0;
    return qp >= 19 ? 0.1 : qp == 18 ? 0.5 : std::min(1.8 * std::pow(1.4, 17 - qp), 6.0);
  };
  EXPECT_NEAR(RunInFlight(noise, 250, 250), 1.0, 0.05);
}

// Text scrolling over a plain ground with an IDR picture every second: at a P picture's QP the
// IDR picture takes fifteen budgets, the P pictures a third of one. Each IDR picture's excess was
// paid back over two seconds, longer than its period, and the rate ran 6-10% over; each period
// now pays for its own.
TEST(RateControlModel, OneSecondPeriodsPayForTheirIdrPictures) {
  auto text = [](int qp, int64_t seq) { return (seq % 25 == 0 ? 15.0 : 0.3) * std::pow(Qscale(20) / Qscale(qp), 0.7); };
  EXPECT_NEAR(RunInFlight(text, 25, 250), 1.0, 0.05);
}

// A news ticker over noisy colour bars: the noise is quantised away from QP 29 up (a sixth of a
// budget), costs half a budget at QP 28 and 60% more with each step below (eight budgets at 22).
// The cheap pictures' fall went blind past that cliff, its pictures were coded again, and the
// floor they left held the QP above the cliff for seconds: 40-60% under the target over ten
// seconds. Below the QP the recent pictures were coded at, such content now falls a step at a time.
TEST(RateControlModel, ContentWithACliffHoldsTheRate) {
  auto ticker = [](int qp, int64_t seq) {
    if (seq % 250 == 0) return 6.0;
    return qp >= 29 ? 0.15 * std::sqrt(Qscale(29) / Qscale(qp)) : 0.5 * std::pow(1.6, 28 - qp);
  };
  int codedAgain = 0;
  EXPECT_NEAR(RunInFlight(ticker, 250, 250, &codedAgain), 1.0, 0.10);
  EXPECT_LE(codedAgain, 12);
}

// A cut that is no IDR picture, from a scrolling automaton (a tenth of a budget at QP 47 and
// above, thirty below, so pictures are coded again and leave a floor whose hold doubles) to text
// over a plain ground (half a budget at QP 20, a fiftieth at 47). The floor answered the
// automaton; held on after the cut for the hold it had reached, it kept the text at QP 45 and
// above on a fiftieth of its budget. It ends when the pictures after the cut are a quarter as
// complex as those it was left for.
TEST(RateControlModel, AFloorEndsWithItsScene) {
  const int cut = 125;
  auto scenes = [&](int qp, int64_t seq) {
    if (seq == 0) return 3.0;
    if (seq < cut) return qp >= 47 ? 0.1 : 30.0;
    return 0.5 * Qscale(20) / Qscale(qp);
  };
  std::vector<Coded> coded;
  RunInFlight(scenes, 250, 250, nullptr, &coded);
  int longest = 0, run = 0;
  for (size_t k = cut; k < coded.size(); ++k) {
    run = coded[k].qp >= 45 && coded[k].budgets < 1 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 25);
}

// Colour bars under four scrolling captions: a third of a budget at the start-up QP 30, one budget
// at QP 15, the size growing slower than the model's doubling every six steps (as the still bars
// cost nothing more). The control fell a step every two or three pictures, blind falls waiting
// at what was seen: QP 22 a second in, 18 two seconds in, 2 dB below x264 at the same rate. It
// reaches the QP the budget allows within a second, and no picture passes it by more than 3.
TEST(RateControlModel, EasyContentReachesItsQpWithinASecond) {
  constexpr int kSteady = 15;
  auto captions = [](int qp, int64_t seq) {
    return (seq == 0 ? 4.0 : 1.0) * std::pow(Qscale(kSteady) / Qscale(qp), 0.7);
  };
  std::vector<Coded> coded;
  EXPECT_NEAR(RunInFlight(captions, 250, 250, nullptr, &coded), 1.0, 0.05);
  double secondSecond = 0;
  for (size_t k = 25; k < 50; ++k) secondSecond += coded[k].qp / 25.0;
  EXPECT_NEAR(secondSecond, kSteady, 2.0);
  for (size_t k = 1; k < coded.size(); ++k) EXPECT_GE(coded[k].qp, kSteady - 3) << k;
}

// The stream's first picture under four budgets is coded again towards eight: first at six steps
// a doubling, then at the pace its two tries measured (24 at most), three tries at most.
TEST(RateControlModel, FirstPictureFarUnderItsBudgetIsCodedAgain) {
  using Try = RateControl::FirstTry;
  const RcPictureInfo first = Picture720(0);
  RcPictureInfo fixed = first;
  fixed.cbr = false;
  const int64_t b = kBudgetBytes;
  const struct {
    Try now, before;
    int tries;
    const RcPictureInfo& info;
    int qp;
  } cases[] = {
      {{30, 4 * b / 10}, {}, 1, first, 5},            // 6 x log2(20) below
      {{30, 39 * b / 10}, {}, 1, first, 24},          // 6 x log2(8 / 3.9)
      {{30, 4 * b}, {}, 1, first, -1},                // half the aim: kept
      {{30, b / 10}, {}, 1, fixed, -1},               // a fixed QP: kept
      {{11, b / 2}, {30, 4 * b / 10}, 2, first, 0},   // hardly grew: 24 a doubling
      {{20, 3 * b}, {30, 3 * b / 2}, 2, first, 6},    // 10 a doubling
      {{11, 4 * b}, {30, 4 * b / 10}, 2, first, -1},  // half the aim: kept
      {{5, b / 10}, {11, b / 10}, 3, first, -1},      // the third try is the last
      {{0, b / 10}, {}, 1, first, -1},                // QP 0: nothing lower
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.qp, RateControl::FirstPictureAgainQp(c.now, c.before, c.tries, c.info))
        << c.now.qp << " " << c.now.bytes << " after " << c.before.qp << " " << c.before.bytes;
}

}  // namespace
}  // namespace marvolt

// One QP per picture. cbr_flag 0: the fixed QP. cbr_flag 1: a one-pass control towards bps that
// reads the actual sizes of pictures up to kLag back (one picture at the stream start) and
// predicts the sizes of the pictures still in flight from their decided QPs. Decisions and the
// size bookkeeping run in picture order whatever the number of workers, so the stream does not
// depend on that number. Besides the model, what the last recorded P pictures cost at their QPs
// bounds the QP (a size that falls off a cliff between two QPs, as light noise does), at most
// two pictures in flight fall below every QP those were coded at, and with IDR periods of two
// seconds or less each period pays for its own IDR picture. After a second try has left a floor,
// falls below what was seen go at most halfway to the QP that blew up, and the floor ends when
// the pictures turn a quarter as complex (another scene). The stream's first picture, which the
// start-up QP codes blind to the content, is coded again lower when it takes far less than the
// budget could pay for it, and the decisions after it start from the QP it was coded at.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace marvolt {

struct RcPictureInfo {
  bool cbr;
  int fixedQp;
  unsigned bps;
  double fps;
  unsigned idrInterval;
  int width, height;  // coded size
  bool idr;
  int frameNum;
};

class RateControl {
 public:
  // Pictures averaged, whatever the worker count: 1 for the second and third picture, growing
  // to kWindow by the eighth, so the control starts with the second picture instead of waiting
  // for a full window of start-up pictures.
  static constexpr int kWindow = 4;
  // How far back the newest actual size may be, so how many pictures can be coded at once. A
  // window further back than its actual sizes is filled with predictions: the actual window's
  // complexity (qscale x bits) at each picture's decided QP.
  static constexpr int kLag = 8;
  static constexpr int kRing = 64;
  // How far back the newest actual size of picture seq's decision is (frameNum: pictures since
  // the last IDR picture): pictures seq - distance + 1 .. seq may be coded at once.
  static int Distance(int64_t seq, int frameNum);

  // The QP of picture `seq` (its dispatch order, from 0). Waits for the decision of seq - 1 and
  // for the bookkeeping of the pictures up to Distance back (at the stream start that is the
  // previous one, so the first few pictures are coded one after the other).
  int SelectPictureQp(int64_t seq, const RcPictureInfo& info);
  // After coding: the picture's size and the QP it was coded at (a retry after an overflow may
  // have raised it) enter the bookkeeping (in picture order).
  void RecordPicture(int64_t seq, const RcPictureInfo& info, int64_t bytes, int qp);

  // A try of the stream's first picture: its QP and size (qp -1: none).
  struct FirstTry {
    int qp = -1;
    int64_t bytes = 0;
  };
  // The stream's first picture takes the start-up QP, chosen blind to the content. Coded far
  // under its budget (content the budget cannot be spent on), it is coded again lower: the QP of
  // its next try, or -1 to keep `now`. Called before RecordPicture, with the try before `now` and
  // the number of tries so far (`now` included).
  static int FirstPictureAgainQp(const FirstTry& now, const FirstTry& before, int tries, const RcPictureInfo& info);

 private:
  struct Slot {
    int64_t frameBits = 0, bufferLevel = 0, gopBitsLeft = 0;
    int qp = 0, decidedQp = 0;  // coded at; decided (lower when the picture was coded again)
    bool idr = false;           // set at the decision
    bool underFloor = false;    // decided while a floor (see OnePassQp) was in force
    double idrComplexity = 0;   // qscale x bits of the last IDR picture up to this one
    int64_t idrExcess = 0;      // bits of the last IDR picture up to this one over the budget
  };
  int OnePassQp(int64_t seq, const RcPictureInfo& info);
  static double Complexity(const Slot& slot);
  static void Account(Slot& slot, const Slot& prev, bool idr, const RcPictureInfo& info);
  void EndFloor();
  // A second try that left a floor (see NoteSecondTries in the source), and the floor's end.
  void NoteSecondTries(const RcPictureInfo& info);
  void EndFloorWithItsScene();
  void Remember(double complexity);
  int IdrPictureQp(const Slot& last, int64_t level, int64_t windowAverage, const RcPictureInfo& info) const;
  // `affordable`: the QP the recent pictures' cost affords (see AffordableQp), 52 for none.
  int NoBlindFall(int qp, int64_t seq, int affordable) const;
  int AffordableQp(int64_t B) const;
  static int LargestRise(int64_t level, int64_t windowAverage, bool idrCounted, int64_t seq, const RcPictureInfo& info);
  static int LargestFall(bool easy, int64_t level, int64_t windowAverage, double target, bool shortPeriods,
                         const RcPictureInfo& info);
  int WithinMovingBounds(int qp, int64_t level, bool easy, const RcPictureInfo& info);
  struct SeenCosts {
    int floor = 0, ceiling = 51;
  };
  static constexpr int kSeen = 8;   // recorded pictures SeenAround looks back over
  static constexpr int kBlind = 2;  // pictures in flight that may fall past what was seen
  // The descent towards the QP the budget affords (see OnePassQp): its largest step, and how far
  // pictures in flight may fall past what was seen on the way.
  static constexpr int kDescentStep = 4, kDescentBlind = 4;
  SeenCosts SeenAround(double aim, int64_t B) const;
  // The slot of picture j: recorded up to the decision's newest actual picture, predicted (see
  // kLag) after it. The boundary is fixed by the picture's number, not by how many pictures
  // happen to be recorded, so the decision does not depend on the workers' timing.
  const Slot& At(int64_t j) const { return j <= actual_ ? slots_[j % kRing] : predicted_[j % kRing]; }
  void PredictInFlight(int64_t upTo, const RcPictureInfo& info);
  int StartupQp(const RcPictureInfo& info) const;
  // The part of the current period's IDR picture's excess that the level does not count yet.
  int64_t IdrCredit(const Slot& last, int64_t seq, const RcPictureInfo& info) const;
  static constexpr double kIdrPayback = 2;  // seconds

  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t decided_ = 0, accounted_ = 0;
  Slot slots_[kRing], predicted_[kRing];
  int64_t actual_ = -1;  // the current decision's newest actual picture
  unsigned gopCount_ = 0, gopFrameCount_ = 0, gopQpSum_ = 0, prevGopQpSum_ = 0;
  int prevGopFrameCount_ = 0;
  // The QPs in gopQpSum_: start-up decisions are not summed, so they must not be counted either.
  unsigned gopQpCount_ = 0, prevGopQpCount_ = 0;
  // The floor that pictures coded again leave (see OnePassQp); every recorded picture up to
  // floorSeen_ has been looked at.
  // The floor steps down only after floorHoldUntil_; floorHold_ pictures, doubled by each second
  // try of a picture decided under a floor (the content does fall off a cliff below it).
  int retryFloor_ = 0, floorHold_ = 0, decisionFloor_ = 0;
  int64_t floorHoldUntil_ = -1;
  // The last second try that raised the floor, and the complexity (qscale x bits) of the
  // kSceneAfterRetry pictures after it (0 until they are recorded).
  int64_t retrySeq_ = -1;
  double sceneComplexity_ = 0;
  bool cliffSeen_ = false;  // a second try left a floor in this scene
  int cliffQp_ = 0;         // the highest QP a picture of this scene was decided at and coded again
  static constexpr int kSceneAfterRetry = 3;
  int64_t floorSeen_ = -1, lastIdr_ = 0;
  int descentStep_ = 0;  // the descent's current step, 0 when none
  int lastQp_ = 0, maxQp_ = 38, minQp_ = 14, maxQpHold_ = 0, minQpHold_ = 0, startupQp_ = 0;
  // The model's memory: two seconds. Over 200 pictures the costly first second of a Mandelbrot
  // zoom held the QP at 51 long after the pictures had become cheap, 44% under the target.
  static constexpr int kHistory = 50;
  double qpHistory_[kHistory] = {};
  double historySum_ = 0;
  int historyPos_ = 0;
  bool historyFull_ = false;
};

}  // namespace marvolt

// The encoder's threads: one frame dispatcher, N picture workers and one output thread, joined by
// three bounded blocking queues. Consecutive pictures are coded concurrently; a P picture's row
// waits until the reference rows it may read are final.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RateControl.h"
#include "MotionSearch.h"
#include "RefBands.h"
#include "WorkerContext.h"
#include "h264enc/H264Param.h"

namespace marvolt {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  void Push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(item);
    notEmpty_.notify_one();
  }
  T Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    T item = items_.front();
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }
  // Pushes unless the queue is full (a repeated end marker on a drained encoder).
  bool TryPush(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(item);
    notEmpty_.notify_one();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
  size_t capacity_;
};

// The settings a frame carries with it; picture coding reads them only from here.
struct FrameParams {
  int chromaQpOffset, encoderOption, width, height, numRefFrames, cropWidth, cropHeight, startCode, maxSliceLen,
      deblockOff, csp, cbrFlag, qp, twoPass;
  unsigned bps, idrInterval;
  double fps;
  int64_t pts;
  uint8_t* outBuf;
  uint32_t outSize;  // 0: not given
  int nalType;       // 5 IDR, 1 otherwise
  int frameNum;
  int idrPicId;
};

struct FrameSlot {
  int index = 0;
  bool end = false;
  int idrRequest = 0, frameFlag = 0;
  void* user = nullptr;
  double sceneMeasure = 0;
  AlignedArray<uint8_t> picture;
  FrameParams params{};
  bool prefaulted = false;  // set by the caller's first copy into the slot
};

// What a reader sees of a picture's current try: its QP, the picture's decision, and the bytes
// after its first `rows` rows (the try's final size is at least that).
struct TryProgress {
  int qp = -1, decidedQp = -1;
  int rows = 0;
  uint32_t bytes = 0;
};

// Row progress of a picture: rows [0, rowsDone) are coded, deblocked and in the reference planes;
// rowsDone = rows + 5 once all is done.
// A picture that must be coded again (it did not fit its output area, or its reference was coded
// again) restarts its progress: the epoch moves on, readers holding the old one stop at their next
// wait, and the restart returns once none of them reads the picture any longer.
class RowProgress {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = 0;
    begun_ = false;
  }
  // Each try begins by telling its readers its QP and the picture's decision; a reader attaches
  // only once the try has begun.
  void Begin(int qp, int decidedQp) {
    std::lock_guard<std::mutex> lock(mutex_);
    try_ = TryProgress{qp, decidedQp, 0, 0};
    begun_ = true;
    cv_.notify_all();
  }
  // Wakes the waiters only once the lowest row one of them waits for is done: the output thread
  // waits for a whole picture and should not be woken for each of its rows. `bytes`: the try's
  // length after those rows (0: not told).
  void Set(int rowsDone, uint32_t bytes = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rowsDone > done_) done_ = rowsDone;
    if (bytes > try_.bytes) try_.rows = rowsDone, try_.bytes = bytes;
    if (done_ >= wakeAt_) {
      wakeAt_ = kNobody;
      cv_.notify_all();
    }
  }
  void WaitFor(int row) { WaitFor(row, -1, nullptr); }
  // False when the picture was restarted since `epoch` (from Attach) was taken: what the reader
  // has read is stale. An epoch of -1 waits through restarts. The try's progress into `seen`.
  bool WaitFor(int row, int64_t epoch, TryProgress* seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (done_ <= row) {
      if (epoch >= 0 && epoch != epoch_) return false;
      wakeAt_ = std::min(wakeAt_, row + 1);  // every waiter registers again after each wake-up
      cv_.wait(lock);
    }
    if (seen) *seen = try_;
    return epoch < 0 || epoch == epoch_;
  }
  // The epoch, once the current try has begun; whether the picture is already done (`rowsAll`:
  // its row count + 5) into `done`, and the try's progress into `seen`.
  int64_t Attach(int rowsAll, bool* done, TryProgress* seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return begun_; });
    ++readers_;
    *done = done_ >= rowsAll;
    *seen = try_;
    return epoch_;
  }
  void Detach(int64_t epoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (epoch == epoch_)
      --readers_;
    else if (--staleReaders_ == 0)
      readersGone_.notify_all();
  }
  // Readers that attach meanwhile hold the new epoch and wait for the new rows.
  void Restart() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++epoch_;
    done_ = 0;
    begun_ = false;
    wakeAt_ = kNobody;
    staleReaders_ += readers_;
    readers_ = 0;
    cv_.notify_all();
    readersGone_.wait(lock, [&] { return staleReaders_ == 0; });
  }

 private:
  static constexpr int kNobody = std::numeric_limits<int>::max();
  std::mutex mutex_;
  std::condition_variable cv_, readersGone_;
  int done_ = 0;
  int wakeAt_ = kNobody;
  int64_t epoch_ = 0;
  int readers_ = 0, staleReaders_ = 0;  // of the current epoch, of earlier ones
  bool begun_ = false;
  TryProgress try_;
};

// A picture's reconstruction and reference planes, in one block: 12.7 MB at 1080p, which the
// machine has to fault in on first use, so there are only as many as the pictures being coded
// and their references need (see PlanePool), not one per picture slot.
struct PlaneSet {
  AlignedArray<uint8_t> block;
  size_t blockBytes = 0;
  uint8_t* recon = nullptr;
  uint8_t* planes[4] = {};  // F, b, h, j
  // Set by whoever faults the block in: the dispatcher before it queues the picture that may take
  // the set first, else the worker that takes it.
  bool faulted = false;
};

// The plane sets, handed out last given first: the set taken next is the one whose pages are
// most likely still cached, and sets beyond those the coding keeps busy are never touched.
class PlanePool {
 public:
  void Add(PlaneSet* set) { free_.push_back(set); }
  PlaneSet* Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    given_.wait(lock, [&] { return !free_.empty(); });
    PlaneSet* set = free_.back();
    free_.pop_back();
    return set;
  }
  void Give(PlaneSet* set) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(set);
    given_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::vector<PlaneSet*> free_;
};

struct PictureSlot {
  int index = 0;
  bool end = false;
  int frameNum = 0;
  PictureSlot* reference = nullptr;
  FrameSlot* frame = nullptr;
  void* user = nullptr;
  // Taken by the worker that codes the picture; given back once the picture is coded and the
  // next picture no longer reads it (`holds`: the picture's coding and the next picture's).
  PlaneSet* planes = nullptr;
  std::atomic<int> holds{0};
  std::vector<uint8_t> observedRecon;   // for the reconstruction observer, copied once coded
  std::vector<MotionSummary> summary;   // per macroblock, for the next picture's motion search
  std::vector<uint32_t> rowLengths[2];  // the bytes after each row of the last two tries
  RowProgress rows;
  brolH264Output output{};
  int64_t frameBits = 0;
  int decidedQp = 0, codedQp = 0;  // decided, and of the kept try: final once the picture is done
  int64_t sequence = 0;            // dispatch order
};

struct EncoderPipeline {
  brolH264Param* param = nullptr;
  int workers = 1;
  int W = 0, H = 0;
  size_t frameBytes = 0;  // a reconstruction
  std::unique_ptr<BoundedQueue<FrameSlot*>> input;
  std::unique_ptr<BoundedQueue<PictureSlot*>> pictures;
  std::unique_ptr<BoundedQueue<PictureSlot*>> outputs;
  std::vector<std::unique_ptr<FrameSlot>> framePool;
  int writePosition = 0;
  std::vector<std::unique_ptr<PictureSlot>> pictureRing;
  std::vector<std::unique_ptr<PlaneSet>> planeSets;
  PlanePool planePool;
  FrameSlot endMarker;
  PictureSlot endPicture;
  std::thread dispatcher, output;
  std::vector<std::thread> workerThreads;
  RateControl rateControl;
  int64_t dispatched = 0;
  // Dispatcher state.
  int frameNumCounter = 0, framesSinceIdr = 0, idrCount = 0, picturePosition = 0;
  FrameSlot* previousFrame = nullptr;
  PictureSlot* previousPicture = nullptr;
  bool endQueued = false;
  PlaneSadFn planeSad = nullptr;  // the scene-cut test's frame difference, from the kernel table
  // Test hook: sees every picture's reconstruction on the output thread before the callback.
  std::function<void(const uint8_t*, size_t)> reconObserver;
};

// A try that stopped: its QP, the macroblocks it coded and the bytes after each of its first
// `rows` whole rows.
struct StoppedTry {
  int qp = -1, coded = 0;
  const uint32_t* lengths = nullptr;
  int rows = 0;
};

// The QP of the next try after a picture overflowed its area or passed the rate's limit: the size
// it was heading for (its rows' pace carried over the picture) over the limit, at the size's fall
// per QP step that the last two tries showed on the rows both coded, else 6 steps per halving; and
// for the area `margin` steps beyond, so that the next try lands below it rather than on it. Over
// the rate's limit (`margin` 0) the next try aims at the limit itself: it is no hard bound.
// Taken as 6 steps per halving from the limit alone, the rises fell short where the size falls
// slower: a cut from colour bars to a cellular automaton took five tries (QP 6, 26, 40, 49, 50),
// the pictures after it four, and the first pictures of a Mandelbrot zoom up to four.
int RetryQp(const StoppedTry& now, const StoppedTry& before, uint32_t limit, int mbw, int mbh, int margin);

// Allocates the pipeline and starts its threads (after InitWorkerContexts). 0, 1 or 17.
int StartPipeline(brolH264Param* param);
// Queues the end marker and waits for every thread to end.
void DrainPipeline(brolH264Param* param);
void FreePipeline(brolH264Param* param);

}  // namespace marvolt

#include "Pipeline.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <new>

#include "PictureCoder.h"

namespace marvolt {

int RetryQp(const StoppedTry& now, const StoppedTry& before, uint32_t limit, int mbw, int mbh, int margin) {
  // A try stopped by the area has reached the limit at the macroblock it stopped at, which its whole
  // rows may not show; one stopped by the rate at the end of a row shows by how much it passed it.
  const double atStop = static_cast<double>(limit) * mbw * mbh / std::max(now.coded, 1);
  const double projected =
      now.rows > 0 ? std::max(atStop, static_cast<double>(now.lengths[now.rows - 1]) * mbh / now.rows) : atStop;
  double stepsPerHalving = 6;
  const int common = std::min(now.rows, before.rows);
  if (before.qp >= 0 && before.qp < now.qp && common > 0) {
    const double fall = std::log2(static_cast<double>(std::max(before.lengths[common - 1], 1u)) /
                                  std::max(now.lengths[common - 1], 1u));
    // Between 3 and 12 steps per halving: a fall measured on a few rows is rough.
    if (fall > 0)
      stepsPerHalving = std::clamp((now.qp - before.qp) / fall, 3.0, 12.0);
    else
      stepsPerHalving = 12;
  }
  const int rise = static_cast<int>(std::ceil(stepsPerHalving * std::log2(projected / limit))) + margin;
  return std::min(51, now.qp + std::max(rise, std::max(margin, 1)));
}

namespace {

EncoderPipeline* Pipe(const brolH264Param* p) { return static_cast<EncoderPipeline*>(p->pipeline); }

// The size, in budgets (bps / fps), past which a P picture is coded again at a higher QP, and an
// IDR picture other than the stream's first.
constexpr int64_t kPRateBudgets = 8;
constexpr int64_t kIdrRateBudgets = 16;

// The QP a P picture's first try takes when its reference was coded above its decision (coded
// again, or started higher itself) and came out under two budgets: the size fell off a cliff
// between the QP decided and the QP coded, which the decisions see only up to eight pictures late.
// After a cut to a cellular automaton, or on a zoom into a flat part, each of those eight pictures
// was coded at its decision and again, up to four times. The reference's QP is news of that content
// one picture old; the try starts a little below it, so that a stretch of such pictures falls back
// towards the decisions by itself. A reference coded large at its raised QP (the content is costly,
// not off a cliff) says nothing of the next picture: a pan's picture coded again near its limit,
// taken as the next picture's start, cost the clip 0.5 dB.
constexpr int kBelowRaisedReference = 2;
constexpr int64_t kCliffBudgets = 2;
constexpr int kCliffRise = 6;
int StartQp(int decidedQp, const PictureSlot& ref, int64_t budgetBits) {
  if (ref.codedQp <= ref.decidedQp || ref.frameBits >= kCliffBudgets * budgetBits) return decidedQp;
  return std::max(decidedQp, ref.codedQp - kBelowRaisedReference);
}

// The start while the reference is still coding: what its try gives if it ends as it goes. It is
// the decision for certain (`settled`, unless the reference is coded again) once that try is at or
// below its own decision or its rows so far pass two budgets. Otherwise the try's pace over the
// rows it has done says whether it will end under two budgets, off a cliff, and the start is the
// one the cliff would give; with no rows yet, a try a halving or more above its decision is
// guessed off a cliff, as it mostly is then. Begun at the decision, those pictures were mostly
// coded in vain (a quarter of a second of CPU on 150 pictures of a zoom with four workers). Taken
// from the rise alone, the guess was wrong for every other picture on a zoom into a flat part,
// where the starts alternate between off the cliff and the decision: a picture coded large at
// QP 9 over a decision of 0 gave its next picture the decision, which was coded at 7 until the
// reference's end, and the next at 5, each holding back the real try by a picture.
int GuessStart(int decidedQp, const TryProgress& ref, int64_t budgetBits, int mbh, bool* settled) {
  const int64_t bits = 8 * static_cast<int64_t>(ref.bytes), cliff = kCliffBudgets * budgetBits;
  *settled = ref.qp <= ref.decidedQp || bits >= cliff;
  if (*settled) return decidedQp;
  const bool offCliff = ref.rows > 0 ? bits * mbh < cliff * ref.rows : ref.qp >= ref.decidedQp + kCliffRise;
  return offCliff ? std::max(decidedQp, ref.qp - kBelowRaisedReference) : decidedQp;
}

// The reference rows a guess waits for: a picture's first row reads them anyway.
constexpr int kGuessRows = 5;

// Gives up one of the picture's holds on its plane set; the last gives the set back.
void ReleaseHold(EncoderPipeline& pipe, PictureSlot& pic) {
  if (pic.holds.fetch_sub(1, std::memory_order_acq_rel) == 1) pipe.planePool.Give(pic.planes);
}

// The tries of one picture: the QP they start at, what is known of that start, and the try
// before the current one, whose rows the next retry's QP measures against.
struct PictureTries {
  int start = 0;
  bool startKnown = false;    // the reference is done, so the start is final
  bool startChanged = false;  // the reference's end gave another start than the try began at
  StoppedTry before;
  int index = 0;  // the current try; its row lengths go to rowLengths[index & 1]
};

void CodePicture(WorkerContext& ctx, EncoderPipeline& pipe, PictureSlot& pic) {
  FrameParams& q = pic.frame->params;
  const bool idr = q.nalType == 5;
  PictureJob job{};
  job.source = pic.frame->picture.get();
  const PlaneSet& own = *pic.planes;
  job.recon = own.recon;
  job.planes = {own.planes[0], own.planes[1], own.planes[2], own.planes[3], ctx.wideBuffer.get(), pipe.W, pipe.H};
  PictureSlot* ref = idr ? nullptr : pic.reference;
  ReferencePlanes refPlanes{};
  job.summary = pic.summary.data();
  job.refSummary = ref ? ref->summary.data() : nullptr;
  job.rowCoded = [&pic, &job](int row) { pic.rows.Set(row + 1, job.rowLengths ? job.rowLengths[row] : 0); };
  job.idr = idr || ref == nullptr;
  job.frameNum = q.frameNum;
  job.idrPicId = q.idrPicId;
  const RcPictureInfo rc{q.cbrFlag == 1, q.qp, q.bps, q.fps, q.idrInterval, q.width, q.height, job.idr, q.frameNum};
  const int decidedQp = pipe.rateControl.SelectPictureQp(pic.sequence, rc);
  int64_t refEpoch = -1;
  TryProgress refTry;
  // The start of the tries (StartQp) is known once the reference is done: a try begun before
  // that, at a guess, stops when the reference's rows refute the guess or its end gives another
  // start.
  const int mbh = pipe.H / 16;
  const int64_t budgetBits = static_cast<int64_t>(q.bps / q.fps);
  const bool cbr = q.cbrFlag == 1;
  auto startFor = [&] { return cbr ? StartQp(decidedQp, *ref, budgetBits) : decidedQp; };
  PictureTries tries;
  tries.start = decidedQp;
  if (ref)
    job.waitReferenceRow = [&](int row) {
      if (!ref->rows.WaitFor(row, refEpoch, &refTry)) return false;
      if (tries.startKnown) return true;
      if (row < mbh) {
        if (!cbr) return true;
        bool settled = false;
        const int guess = GuessStart(decidedQp, refTry, budgetBits, mbh, &settled);
        tries.startChanged = settled && guess != tries.start;  // chosen again on the next attach
        return !tries.startChanged;
      }
      tries.startKnown = true;
      tries.startChanged = startFor() != tries.start;
      return !tries.startChanged;
    };
  job.chromaQpOffset = q.chromaQpOffset;
  job.deblockOff = q.deblockOff;
  job.startCode = q.startCode;
  job.out = q.outBuf;
  uint32_t limit = q.maxSliceLen > 0 ? static_cast<uint32_t>(q.maxSliceLen) : 0;
  // A caller that gives no size has the area the interface promises: width x height x 3 / 2.
  const uint32_t area = q.outSize != 0 ? q.outSize : static_cast<uint32_t>(q.width) * q.height * 3 / 2;
  if (limit == 0 || area < limit) limit = area;
  job.outLimit = limit;
  // The one-pass control sees a picture's size only a window later, so a cut to costly content
  // (Life after a scrolling automaton) was coded for four pictures at the old scene's QP, each
  // up to 56 budgets, seconds of the link's bits. A P picture past eight budgets is coded again at
  // a higher QP instead, like one too large for its area; the control records the QP it was
  // coded at. The stream's first picture is left alone: capped, a costly first picture left a poor
  // reference that the P pictures took seconds to mend. Later IDR pictures (scene cuts) take their QP from
  // the last period's, which a cut from colour bars at QP 0 to a cellular automaton made a picture
  // of 100 budgets, seconds of the link's bits; past 16 budgets they are coded again too.
  const int64_t budgetBytes = static_cast<int64_t>(q.bps / q.fps) / 8;
  const int64_t rateBudgets = !idr ? kPRateBudgets : pic.sequence > 0 ? kIdrRateBudgets : 0;
  const int64_t rateLimit = q.cbrFlag == 1 ? rateBudgets * budgetBytes : 0;
  job.rateLimit = rateLimit > 0 && rateLimit < limit ? static_cast<uint32_t>(rateLimit) : 0;
  // A picture that does not fit is coded again at a higher QP, from its first macroblock, so it
  // loses nothing; only at QP 51 is its tail cut. Rows it signalled before may have been read by
  // the next picture, which the restart stops and which then codes again from the new rows. The
  // tries depend only on the picture and its final reference, so the stream does not depend on
  // the number of workers.
  job.qp = decidedQp;
  pic.decidedQp = decidedQp;
  const int rowsAll = mbh + 5;
  uint32_t bytes = 0;
  int64_t lastEpoch = -1;
  // The stream's first picture's tries (see FirstPictureAgainQp); none after an overflow.
  RateControl::FirstTry firstBefore;
  int firstTries = pic.sequence == 0 ? 0 : -1;
  for (;;) {
    if (ref) {
      bool refDone = false;
      refEpoch = ref->rows.Attach(rowsAll, &refDone, &refTry);
      // The reference has taken its plane set once its first try has begun.
      const PlaneSet& r = *ref->planes;
      job.refRecon = r.recon;
      refPlanes = {r.planes[0], r.planes[1], r.planes[2], r.planes[3], nullptr, pipe.W, pipe.H};
      job.refPlanes = &refPlanes;
      // A try that overflowed on rows its reference has since coded again says nothing of the
      // final picture: the next try starts afresh, as after a restart. Raised from the stale try
      // instead, the QP (and the stream) depended on when the reference's restart came, which a
      // clip of cuts showed with four workers about one run in six.
      if (refEpoch != lastEpoch || tries.startChanged) {
        // Until the reference is done its start is a guess (see GuessStart).
        if (cbr && !refDone && !ref->rows.WaitFor(std::min(kGuessRows, mbh) - 1, refEpoch, &refTry)) {
          ref->rows.Detach(refEpoch);  // coded again meanwhile
          continue;
        }
        bool settled = false;
        tries.start = refDone ? startFor() : cbr ? GuessStart(decidedQp, refTry, budgetBits, mbh, &settled) : decidedQp;
        tries.startKnown = refDone;
        tries.startChanged = false;
        job.qp = tries.start;
        job.keepBackOverPace = true;
        tries.before = StoppedTry{};
      }
      lastEpoch = refEpoch;
    }
    pic.rows.Begin(job.qp, decidedQp);  // what the next picture's guess reads
    job.stopOnOverflow = job.qp < 51;
    job.overflowed = job.referenceChanged = job.overRate = false;
    job.rowLengths = pic.rowLengths[tries.index & 1].data();
    bytes = EncodePicture(ctx, job);
    if (ref) ref->rows.Detach(refEpoch);
    if (!job.overflowed && !job.referenceChanged) {
      // The stream's first picture, coded far under its budget, is coded again lower (no picture
      // reads it before it is recorded).
      const RateControl::FirstTry now{job.qp, bytes};
      const int again = firstTries >= 0 ? RateControl::FirstPictureAgainQp(now, firstBefore, ++firstTries, rc) : -1;
      if (again < 0) break;
      firstBefore = now;
      job.qp = again;
      pic.rows.Restart();
      ++tries.index;
      continue;
    }
    pic.rows.Restart();
    firstTries = -1;
    if (job.referenceChanged) continue;  // the start is chosen again on the next attach
    const int mbw = pipe.W / 16;
    const StoppedTry now{job.qp, job.codedMbs, job.rowLengths, job.codedMbs / mbw};
    job.qp = job.overRate ? RetryQp(now, tries.before, job.rateLimit, mbw, mbh, 0)
                          : RetryQp(now, tries.before, limit, mbw, mbh, 2);
    // A try raised to meet the rate limit mostly comes in under it although its first rows run
    // ahead of the pace (they are the costly ones a cut or a zoom brings); kept back, its readers
    // waited for its end, about 25 ms a picture on a zoom's start with four workers.
    if (job.overRate) job.keepBackOverPace = false;
    tries.before = now;
    ++tries.index;
  }
  pipe.rateControl.RecordPicture(pic.sequence, rc, bytes, job.qp);
  pic.output = {q.outBuf, static_cast<int>(bytes), q.pts, q.pts, job.idr ? 5 : 1, job.truncated ? 1 : 0};
  pic.frameBits = 8 * static_cast<int64_t>(bytes);
  pic.codedQp = job.qp;
  if (pipe.reconObserver) pic.observedRecon.assign(own.recon, own.recon + pipe.frameBytes);
  // Before the picture is seen done: once the output thread has taken it, the dispatcher may give
  // its slot to a new picture.
  if (pic.reference) ReleaseHold(pipe, *pic.reference);
  ReleaseHold(pipe, pic);
  pic.rows.Set(pipe.H / 16 + 5);
}

// A plane set's first picture faults its 12.7 MB (at 1080p) in with one request. Met page by
// page by the coding, the faults ran at 70-200 MB/s on a virtual machine (60-80 ms of each of the
// first pictures); one request runs at 0.5-18 GB/s. The first picture of each worker faults its
// set in itself, all of them at once, while they wait for the first decisions, made one after the
// other. The set after those (N) is faulted in by the dispatcher before it queues picture N, the
// first that may take it (the pool hands out unused sets in order): a worker took it only once it
// had coded a picture, and with four workers the 25-170 ms fell between the pictures of the start,
// where every worker waits for the one before. Coding holds N + 1 sets (N pictures and the
// reference of the oldest), so the sets beyond are spares that are mostly never taken: faulted in
// ahead as well, they cost 12.7 MB of zeroed pages at one worker and 51 MB at four. A spare is
// faulted in by the worker that takes it.
void PrefaultSet(PlaneSet& set) {
  PrefaultBlock(set.block.get(), set.blockBytes);
  set.faulted = true;
}
PlaneSet* SetFaultedByDispatcher(const EncoderPipeline& pipe, const PictureSlot& pic) {
  if (pic.sequence != pipe.workers || pic.sequence >= static_cast<int64_t>(pipe.planeSets.size())) return nullptr;
  PlaneSet* set = pipe.planeSets[static_cast<size_t>(pic.sequence)].get();
  return set->faulted ? nullptr : set;
}

// A frame difference below this keeps the previous frame's measure (a still frame is no cut).
constexpr double kSceneMeasureFloor = 250000;
// A cut changes most of the picture: its luma differs from the previous frame's by this much a
// sample on average at least. After a still stretch (colour bars) the measure held is that of
// the still frames, and the ratio alone made a caption scrolling in a cut: an IDR picture of
// twenty P pictures' bits in the middle of a still scene, for a change of half a level a sample.
constexpr int64_t kCutMeanDifference = 4;

// The scene measure of 8.4 of the dispatcher: luma SAD to the previous frame, / width x height,
// and the SAD itself. The sum goes through the kernel table: in plain C it cost the dispatcher a
// tenth of a worker.
double SceneMeasure(const EncoderPipeline& pipe, const FrameSlot& f, const FrameSlot& prev, int64_t* sad) {
  const size_t n = static_cast<size_t>(pipe.W) * static_cast<size_t>(pipe.H);
  *sad = pipe.planeSad(f.picture.get(), prev.picture.get(), n);
  return static_cast<double>(*sad / pipe.W * pipe.H);
}

void Dispatch(EncoderPipeline& pipe, FrameSlot* f) {
  FrameParams& q = f->params;
  q.frameNum = pipe.frameNumCounter;
  bool idr = pipe.framesSinceIdr % static_cast<int>(q.idrInterval) == 0;
  if (!idr && !(q.encoderOption & kOptionNoSceneCut) && pipe.previousFrame) {
    int64_t sad = 0;
    const double m = SceneMeasure(pipe, *f, *pipe.previousFrame, &sad);
    const double prev = pipe.previousFrame->sceneMeasure;
    f->sceneMeasure = m < kSceneMeasureFloor ? prev : m;
    idr = pipe.framesSinceIdr >= 5 && f->sceneMeasure > 15 && f->sceneMeasure > 3 * prev &&
          sad >= kCutMeanDifference * pipe.W * pipe.H;
    // The cut's own difference says nothing of the new scene's motion: kept as its measure, a
    // still scene after it (colour bars) held it, and the next cut, less than three times that
    // difference, stayed a P picture at QP 51. The new scene starts from the floor instead.
    if (idr) f->sceneMeasure = kSceneMeasureFloor;
  }
  if (idr) {
    q.nalType = 5;
    q.frameNum = 0;
    q.idrPicId = pipe.idrCount++ & 1;  // consecutive IDR pictures differ (7.4.3)
    pipe.frameNumCounter = 0;
    pipe.framesSinceIdr = 0;
  } else {
    q.nalType = 1;
  }
  PictureSlot* pic = pipe.pictureRing[static_cast<size_t>(pipe.picturePosition)].get();
  pic->frame = f;
  pic->rows.Reset();
  pic->reference = idr ? nullptr : pipe.previousPicture;
  pic->user = f->user;
  pic->frameNum = q.frameNum;
  pic->sequence = pipe.dispatched++;
  // Its own coding, and the next picture: which is only known at the next dispatch.
  assert(pic->holds.load() == 0);
  pic->holds.store(2, std::memory_order_relaxed);
  // The hold for the previous picture's next one passes to this picture, or ends at a cut.
  if (pipe.previousPicture && !pic->reference) ReleaseHold(pipe, *pipe.previousPicture);
  if (PlaneSet* set = SetFaultedByDispatcher(pipe, *pic)) PrefaultSet(*set);
  pipe.pictures->Push(pic);
  pipe.outputs->Push(pic);
  pipe.picturePosition = (pipe.picturePosition + 1) % static_cast<int>(pipe.pictureRing.size());
  pipe.previousPicture = pic;
  pipe.previousFrame = f;
  ++pipe.frameNumCounter;
  ++pipe.framesSinceIdr;
}

void DispatcherLoop(EncoderPipeline* pipe) {
  for (;;) {
    FrameSlot* f = pipe->input->Pop();
    if (f->end) break;
    Dispatch(*pipe, f);
  }
  if (pipe->previousPicture) ReleaseHold(*pipe, *pipe->previousPicture);  // it has no next picture
  for (int k = 0; k < pipe->workers; ++k) pipe->pictures->Push(&pipe->endPicture);
  for (auto& t : pipe->workerThreads) t.join();
  pipe->outputs->Push(&pipe->endPicture);
  if (pipe->output.joinable()) pipe->output.join();
}

void WorkerLoop(EncoderPipeline* pipe, WorkerContext* ctx) {
  PrefaultBlock(ctx->wideBuffer.get(), ctx->wideBytes);
  for (;;) {
    PictureSlot* pic = pipe->pictures->Pop();
    if (pic->end) return;
    pic->planes = pipe->planePool.Take();
    if (!pic->planes->faulted) PrefaultSet(*pic->planes);
    CodePicture(*ctx, *pipe, *pic);
  }
}

void OutputLoop(EncoderPipeline* pipe) {
  for (;;) {
    PictureSlot* pic = pipe->outputs->Pop();
    if (pic->end) return;
    pic->rows.WaitFor(pipe->H / 16 + 4);
    if (pipe->reconObserver) pipe->reconObserver(pic->observedRecon.data(), pic->observedRecon.size());
    if (pipe->param->callback) pipe->param->callback(&pic->output, pic->user);
  }
}

// Slots of the picture ring beyond one per worker (see StartPipeline).
constexpr size_t kRingBeyondWorkers = 5;

// Plane sets: enough that no worker ever waits for one. A worker holds at most its picture's set
// and its reference's, and the dispatcher the last picture's until the next picture says whether
// it reads it: 2N + 1. Nor are more held than the ring's slots in use (N + 5, see StartPipeline).
// A smaller pool made workers wait on each other: a picture that holds a set may wait for the
// rate control's record of an earlier one, which was waiting for a set.
size_t PlaneSetCount(size_t workers) { return std::min(2 * workers + 1, workers + kRingBeyondWorkers); }

// A plane set's parts start on a page each, in one block: at 1080p only the block's last 0.7 MB
// are left to small pages, where five blocks of their own left 2.7 MB (some 700 faults per set,
// and as many TLB entries for the bottom rows of each plane). Rounded up to whole huge pages, the
// sets of four workers took 12 MB more.
constexpr size_t kPage = 4096;
size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }
bool AllocatePlaneSet(PlaneSet& set, size_t frameSize, size_t planeSize) {
  const size_t reconPart = RoundUp(frameSize, kPage), planePart = RoundUp(planeSize, kPage);
  set.blockBytes = reconPart + 4 * planePart;
  set.block.reset(static_cast<uint8_t*>(AlignedCalloc(set.blockBytes)));
  if (!set.block) return false;
  set.recon = set.block.get();
  for (int k = 0; k < 4; ++k) set.planes[k] = set.block.get() + reconPart + static_cast<size_t>(k) * planePart;
  return true;
}

// Zero without a pass over the memory (see AlignedCalloc): the slots' pages are faulted in by
// the workers and the caller's copies that first write them, not by the thread opening the encoder.
bool AllocateZeroed(AlignedArray<uint8_t>& a, size_t size) {
  a.reset(static_cast<uint8_t*>(AlignedCalloc(size)));
  return a != nullptr;
}

}  // namespace

int StartPipeline(brolH264Param* param) {
  auto* pipe = new (std::nothrow) EncoderPipeline;
  if (pipe == nullptr) return H264_ERR_ALLOC;
  param->pipeline = pipe;
  pipe->param = param;
  pipe->workers = WorkerContextCount(param);
  pipe->W = static_cast<int>(param->width);
  pipe->H = static_cast<int>(param->height);
  const size_t n = static_cast<size_t>(pipe->workers);
  try {
    pipe->input = std::make_unique<BoundedQueue<FrameSlot*>>(3);
    pipe->pictures = std::make_unique<BoundedQueue<PictureSlot*>>(n);
    pipe->outputs = std::make_unique<BoundedQueue<PictureSlot*>>(n + 2);
    const size_t frameSize = static_cast<size_t>(pipe->W) * static_cast<size_t>(pipe->H) * 3 / 2;
    const size_t planeSize = static_cast<size_t>(pipe->W + 96) * static_cast<size_t>(pipe->H + 96);
    pipe->frameBytes = frameSize;
    // A slot is in use from its dispatch until the next picture, which reads it, is coded. When
    // picture j is dispatched the output thread has taken picture j - N - 3 or later (at most N + 2
    // wait in its queue), so its callbacks up to j - N - 4 are done and pictures up to j - N - 3
    // are coded: slots j - N - 4 to j are in use, N + 5 of them. At 1080p a slot is 12 MB to be
    // faulted in (seconds per encoder on a virtual machine), so the ring has no slot beyond these,
    // and the slots share the fewer plane sets that the coding needs.
    for (size_t k = 0; k < PlaneSetCount(n); ++k) {
      auto set = std::make_unique<PlaneSet>();
      if (!AllocatePlaneSet(*set, frameSize, planeSize)) return H264_ERR_ALIGNED_ALLOC;
      pipe->planeSets.push_back(std::move(set));
    }
    // Handed out last given first: unused sets in order of their index.
    for (size_t k = pipe->planeSets.size(); k-- > 0;) pipe->planePool.Add(pipe->planeSets[k].get());
    for (size_t k = 0; k < n + kRingBeyondWorkers; ++k) {
      auto pic = std::make_unique<PictureSlot>();
      pic->index = static_cast<int>(k);
      for (auto& lengths : pic->rowLengths) lengths.assign(static_cast<size_t>(pipe->H / 16), 0);
      pic->summary.assign(static_cast<size_t>(pipe->W / 16) * static_cast<size_t>(pipe->H / 16),
                          MotionSummary{-1, 1, 0, 0});
      pipe->pictureRing.push_back(std::move(pic));
    }
    for (size_t k = 0; k < param->num_ref_frames + 2 * n + 5; ++k) {
      auto f = std::make_unique<FrameSlot>();
      f->index = static_cast<int>(k);
      if (!AllocateZeroed(f->picture, frameSize)) return H264_ERR_ALLOC;
      pipe->framePool.push_back(std::move(f));
    }
    pipe->endMarker.end = true;
    pipe->endPicture.end = true;
    WorkerContext* contexts = WorkerContexts(param);
    pipe->planeSad = contexts[0].kernels.planeSad;
    pipe->dispatcher = std::thread(DispatcherLoop, pipe);
    for (size_t k = 0; k < n; ++k) pipe->workerThreads.emplace_back(WorkerLoop, pipe, &contexts[k]);
    pipe->output = std::thread(OutputLoop, pipe);
  } catch (const std::exception&) {
    return H264_ERR_ALLOC;
  }
  return H264_ENCODE_OK;
}

void DrainPipeline(brolH264Param* param) {
  EncoderPipeline* pipe = Pipe(param);
  if (pipe == nullptr) return;
  if (!pipe->endQueued) {
    pipe->endQueued = true;
    pipe->input->Push(&pipe->endMarker);
  }
  if (pipe->dispatcher.joinable()) pipe->dispatcher.join();
}

void FreePipeline(brolH264Param* param) {
  EncoderPipeline* pipe = Pipe(param);
  if (pipe == nullptr) return;
  // A pipeline whose start failed half-way may still have threads waiting on their queues.
  if (pipe->dispatcher.joinable()) DrainPipeline(param);
  delete pipe;
  param->pipeline = nullptr;
}

}  // namespace marvolt

// Coding of one picture as one slice: slice header, the macroblock loop with the skip run, and the
// per-row work (row signal, deblocking, reference planes).
#pragma once

#include <cstdint>
#include <functional>

#include "MotionSearch.h"
#include "RefBands.h"
#include "WorkerContext.h"

namespace marvolt {

struct PictureJob {
  const uint8_t* source;             // the frame: W x H luma, then two chroma planes (order per csp)
  uint8_t* recon;                    // reconstruction: Y, Cb, Cr planes, W / (W / 2) strides
  ReferencePlanes planes;            // this picture's reference planes, built band by band
  const uint8_t* refRecon;           // the reference picture's reconstruction (P pictures)
  const ReferencePlanes* refPlanes;  // and its luma planes
  MotionSummary* summary;            // this picture's per-macroblock motion summary, or null
  const MotionSummary* refSummary;   // the reference picture's, or null
  // Returns true once reference row r is final (P pictures); false when the reference is being
  // coded again, which stops this picture (`referenceChanged`).
  std::function<bool(int)> waitReferenceRow;
  // Called once macroblock row r is coded and deblocked and its band of the reference planes built.
  std::function<void(int)> rowCoded;
  bool idr;
  int frameNum;
  int idrPicId;
  int qp;
  int chromaQpOffset;
  int deblockOff;
  int startCode;
  uint8_t* out;
  uint32_t outLimit;            // 0: no limit
  bool stopOnOverflow = false;  // stop at the first macroblock that does not fit (it will be coded again)
  // A size the rate allows (0: none): once the rows coded pass it the picture stops (overflowed,
  // overRate) to be coded again at a higher QP; unlike outLimit it never cuts the picture.
  uint32_t rateLimit = 0;
  bool overRate = false;
  // Rows whose pace passes rateLimit are kept from readers (the picture is likely coded again);
  // off for a try whose QP was raised to meet the limit, which mostly does.
  bool keepBackOverPace = true;
  // Out, when given: the bytes written once each macroblock row is coded (one entry per row), so
  // that a try that stops shows how fast its rows grew.
  uint32_t* rowLengths = nullptr;
  // Out: the picture stopped early and must be coded again; `codedMbs` macroblocks fitted.
  bool overflowed = false, referenceChanged = false;
  int codedMbs = 0;
  bool truncated = false;  // out: macroblocks did not fit into outLimit and were left out
};

// Codes the picture into job.out; returns the bytes written (prefix included), or 0 when it
// stopped early (job.overflowed, job.referenceChanged).
uint32_t EncodePicture(WorkerContext& ctx, PictureJob& job);

}  // namespace marvolt

#include "PictureCoder.h"

#include <algorithm>

#include "Deblock.h"
#include "MacroblockCoder.h"
#include "ParameterSets.h"
#include "StandardTables.h"

namespace marvolt {
namespace {

// Slice header of H.264 7.3.3 for one slice per picture.
void WriteSliceHeader(BitWriter& w, const PictureJob& job) {
  PutBits(w, 0, 1);
  PutBits(w, 3, 2);                // nal_ref_idc
  PutBits(w, job.idr ? 5 : 1, 5);  // nal_unit_type
  WriteUe(w, 0);                   // first_mb_in_slice
  WriteUe(w, job.idr ? 7 : 5);     // slice_type: I or P, all slices of the picture alike
  WriteUe(w, 0);                   // pic_parameter_set_id
  PutBits(w, static_cast<uint32_t>(job.frameNum % 512), 9);
  if (job.idr) WriteUe(w, static_cast<uint32_t>(job.idrPicId));
  PutBits(w, static_cast<uint32_t>(2 * job.frameNum) & 0xFF, 8);  // pic_order_cnt_lsb
  if (!job.idr) {
    PutBits(w, 0, 1);  // num_ref_idx_active_override_flag
    PutBits(w, 0, 1);  // ref_pic_list_reordering_flag_l0
    PutBits(w, 0, 1);  // adaptive_ref_pic_marking_mode_flag
  } else {
    PutBits(w, 0, 1);  // no_output_of_prior_pics_flag
    PutBits(w, 0, 1);  // long_term_reference_flag
  }
  WriteSe(w, job.qp - 26);
  if (job.deblockOff) WriteUe(w, 1);  // disable_deblocking_filter_idc
}

}  // namespace

uint32_t EncodePicture(WorkerContext& ctx, PictureJob& job) {
  BitWriter w;
  BitWriterInit(w, job.out, job.outLimit);
  ctx.sliceWriter = &w;
  ctx.chromaQpOffset = job.chromaQpOffset;
  WriteSliceHeader(w, job);

  const int W = ctx.W, H = ctx.H, cs = W / 2;
  const int chromaQp = kChromaQp[std::clamp(job.qp + job.chromaQpOffset, 0, 51)];
  const SliceState state{!job.idr, job.qp, chromaQp, job.idr};
  const PicturePlanes planes{job.recon, job.recon + W * H, job.recon + W * H * 5 / 4, W, cs};
  const HalfSampleKernels halfSample = SelectHalfSampleKernels(ctx.cpuFlags);
  int skipRun = 0;
  BitWriter saved = w;
  for (int r = 0; r < ctx.mbh; ++r) {
    // Row r reads reference rows up to 32 + 3 samples below it, final once band r + 4 is built
    // (full-sample rows to 16 r + 60, half-sample ones to 16 r + 57; chroma, deblocked with that
    // row, to 8 r + 38).
    if (!job.idr && job.waitReferenceRow && !job.waitReferenceRow(r + 4)) {
      job.referenceChanged = true;
      ctx.sliceWriter = nullptr;
      return 0;
    }
    for (int c = 0; c < ctx.mbw; ++c) {
      MacroblockRecord& mb = *ctx.Record(c, r);
      const int lumaOff = 16 * r * W + 16 * c, chromaOff = 8 * r * cs + 8 * c;
      const MacroblockPlanes m{job.source + mb.lumaOffset,
                               job.source + mb.cbOffset,
                               job.source + mb.crOffset,
                               planes.luma + lumaOff,
                               planes.cb + chromaOff,
                               planes.cr + chromaOff,
                               job.refRecon ? job.refPlanes : nullptr,
                               job.refRecon ? job.refRecon + W * H : nullptr,
                               job.refRecon ? job.refRecon + W * H * 5 / 4 : nullptr,
                               W,
                               H,
                               job.summary,
                               job.idr ? nullptr : job.refSummary};
      if (!w.overflow) {
        saved = w;  // the state before the macroblock that overflows
      } else if (job.stopOnOverflow) {
        job.overflowed = true;
        job.codedMbs = r * ctx.mbw + c - 1;
        ctx.sliceWriter = nullptr;
        return 0;
      }
      if (state.pSlice)
        CodePMacroblock(ctx, mb, m, state, &skipRun);
      else
        CodeIntraMacroblock(ctx, mb, m, state), RecordIntraSummary(ctx, mb, m);
    }
    if (job.rowLengths) job.rowLengths[r] = w.length;
    if (job.rateLimit != 0 && job.qp < 51 && w.length > job.rateLimit) {
      job.overflowed = job.overRate = true;
      job.codedMbs = (r + 1) * ctx.mbw;
      ctx.sliceWriter = nullptr;
      return 0;
    }
    if (!job.deblockOff) DeblockMacroblockRows(16 * r, ctx, planes);
    RunBandStep(16 * r, job.planes, job.recon, halfSample);
    // Signalled only now, not once the row is coded: a reader of this picture needs band r, and
    // told earlier it waited for the coding of row r + 1 as well. While the rows so far, carried
    // over the whole picture, pass the rate limit, the picture will most likely be coded again,
    // and so would every picture coding from its rows: with four workers on 150 pictures of cuts
    // those threw away 1,064 coded rows (16 pictures), on a zoom 469. The rows are kept back
    // until the pace falls below the limit or the picture is done (then 0 and 7 rows); only the
    // timing changes, never a decision.
    const bool likelyRetry = job.keepBackOverPace && job.rateLimit != 0 && job.qp < 51 &&
                             static_cast<int64_t>(w.length) * ctx.mbh > static_cast<int64_t>(job.rateLimit) * (r + 1);
    if (job.rowCoded && !likelyRetry) job.rowCoded(r);
  }
  if (skipRun > 0) WriteUe(w, static_cast<uint32_t>(skipRun));
  if (w.overflow && job.stopOnOverflow) {
    job.overflowed = true;
    job.codedMbs = ctx.mbw * ctx.mbh - 1;
    ctx.sliceWriter = nullptr;
    return 0;
  }
  job.truncated = w.overflow != 0;
  if (w.overflow) w = saved;  // the tail of an oversized picture is lost; what remains is whole
  WriteTrailingBits(w);
  ApplyLengthPrefix(job.out, w.length, job.startCode);
  ctx.sliceWriter = nullptr;
  return w.length;
}

}  // namespace marvolt

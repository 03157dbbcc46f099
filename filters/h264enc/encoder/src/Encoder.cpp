// brolH264EncodeInit .. brolH264EncodeClose.
#include <cstdio>
#include <cstring>

#include "ParameterSets.h"
#include "Pipeline.h"
#include "WorkerContext.h"
#include "h264enc/H264Encoder.h"

namespace marvolt {
namespace {

EncoderPipeline* Pipe(const brolH264Param* p) { return static_cast<EncoderPipeline*>(p->pipeline); }

// Shared by a failed init and by close. The pipeline goes before the contexts, the reverse of the
// order in which brolH264EncodeInit sets them up.
void Release(brolH264Param* p) {
  FreePipeline(p);
  FreeWorkerContexts(p);
}

// Step 2 of brolH264Encode: the source is tightly packed planes of the crop size.
void CopyFrame(const brolH264Param& p, uint8_t* dst) {
  // These are the sizes rounded up to 16 by init, so W and W / 2 are the destination strides,
  // while the source rows are crop_width and half of it.
  const int W = static_cast<int>(p.width), H = static_cast<int>(p.height);
  if (p.crop_width == W && p.crop_height == H) {
    std::memcpy(dst, p.input, static_cast<size_t>(W) * static_cast<size_t>(H) * 3 / 2);
    return;
  }
  const int cw = p.crop_width, ch = p.crop_height;
  const uint8_t* src = p.input;
  // src runs on from plane to plane and ends this loop at the first Cb row. Only the crop area is
  // written: for 1920x1080 in a 1920x1088 picture, the last 8 luma rows are not touched here.
  for (int y = 0; y < ch; ++y, src += cw) std::memcpy(dst + y * W, src, static_cast<size_t>(cw));
  for (int plane = 0; plane < 2; ++plane) {
    // Cb follows the padded luma and Cr lies a quarter of the luma size further: at 1920x1088,
    // offsets 2088960 and 2611200.
    uint8_t* base = dst + W * H + plane * (W * H / 4);
    for (int y = 0; y < ch / 2; ++y, src += cw / 2) std::memcpy(base + y * (W / 2), src, static_cast<size_t>(cw / 2));
  }
}

}  // namespace

int brolH264EncodeInit(brolH264Param* p) {
  const int check = CheckH264Param(p);
  if (check != H264_ENCODE_OK) {
    p->encoder = nullptr;
    return check;
  }
  // The SPS crops a 4:2:0 picture in steps of two samples (frame_crop_*_offset, 7.4.2.1.1): an
  // odd size cannot be shown as it is, and padding it would put a line of filler into the picture.
  if (p->width == 0 || p->height == 0 || p->width % 2 != 0 || p->height % 2 != 0) {
    std::printf("picture size error: width and height must be even\n");
    p->encoder = nullptr;
    return H264_ERR_SIZE;
  }
  // The crop size must be saved before the rounding below overwrites it: a height of 1080 stays in
  // crop_height while height becomes 1088.
  p->crop_width = static_cast<int>(p->width);
  p->crop_height = static_cast<int>(p->height);
  p->width = (p->width + 15) / 16 * 16;
  p->height = (p->height + 15) / 16 * 16;
  if (p->level == 0) p->level = ChooseLevel(p->width, p->height, p->fps, p->bps, p->cbr_flag);
  // These three replace whatever the caller had set.
  p->two_pass_encoding_mode = 0;
  p->num_ref_frames = 1;
  p->rc_type = 10;
  int rc = InitWorkerContexts(p);
  if (rc == H264_ENCODE_OK) rc = StartPipeline(p);
  if (rc != H264_ENCODE_OK) {
    // Reached also when InitWorkerContexts failed and StartPipeline never ran, so both free
    // functions have to accept a half-built state.
    Release(p);
    p->encoder = nullptr;
    return rc;
  }
  WorkerContext* contexts = WorkerContexts(p);
  for (int k = 0; k < WorkerContextCount(p); ++k) contexts[k].encoderOption = p->encoder_option;
  return H264_ENCODE_OK;
}

int brolH264EncodeSeqPara(brolH264Param* p) {
  p->nal_ref_idc = 3;
  p->nal_unit_type = 7;
  p->out_len = WriteSequenceParameterSet(*p, p->out_buf, static_cast<uint32_t>(p->max_slice_len));
  return H264_ENCODE_OK;
}

int brolH264EncodePicPara(brolH264Param* p) {
  p->nal_ref_idc = 3;
  p->nal_unit_type = 8;
  p->out_len = WritePictureParameterSet(*p, p->out_buf, static_cast<uint32_t>(p->max_slice_len));
  return H264_ENCODE_OK;
}

// Queues one frame and returns without waiting for its coding, so success here means accepted. The
// input is copied into the slot first.
int brolH264Encode(brolH264Param* p, int idrRequest, void* user) {
  EncoderPipeline* pipe = Pipe(p);
  if (pipe == nullptr || p->input == nullptr || p->out_buf == nullptr) return H264_ERR_STATE;
  // The input is measured by the crop size and the output by the padded one: 3110400 and 3133440
  // bytes for 1920x1080. A size given as 0 skips its check.
  const size_t inNeeded = static_cast<size_t>(p->crop_width) * static_cast<size_t>(p->crop_height) * 3 / 2;
  const size_t outNeeded = static_cast<size_t>(p->width) * p->height * 3 / 2;
  if ((p->in_size != 0 && p->in_size < inNeeded) || (p->out_size != 0 && p->out_size < outNeeded))
    return H264_ERR_BUFFER;
  if (pipe->endQueued) return H264_ENCODE_OK;  // drained: frames given now are never coded
  FrameSlot& f = *pipe->framePool[static_cast<size_t>(pipe->writePosition)];
  f.end = false;
  f.user = user;
  f.idrRequest = idrRequest > 0;
  f.frameFlag = p->frame_flag;
  // The slot gets its own copy of the settings, so later changes to p's fields do not alter this
  // frame's values.
  FrameParams& q = f.params;
  q = FrameParams{};
  q.chromaQpOffset = p->chroma_QP_offset;
  q.encoderOption = p->encoder_option;
  q.width = static_cast<int>(p->width);
  q.height = static_cast<int>(p->height);
  q.numRefFrames = static_cast<int>(p->num_ref_frames);
  q.cropWidth = p->crop_width;
  q.cropHeight = p->crop_height;
  q.startCode = p->start_code;
  q.maxSliceLen = p->max_slice_len;
  q.deblockOff = p->deblock_off;
  q.csp = p->csp;
  q.cbrFlag = p->cbr_flag;
  q.qp = static_cast<int>(p->QP);
  q.bps = p->bps;
  q.fps = p->fps;
  q.twoPass = p->two_pass_encoding_mode;
  q.idrInterval = p->idr_interval;
  q.pts = p->pts;
  q.outBuf = p->out_buf;
  q.outSize = p->out_size;
  q.nalType = p->idr_interval == 1 ? 5 : 1;
  if (!f.prefaulted) {  // one request instead of a fault per page of the copy
    PrefaultBlock(f.picture.get(), pipe->frameBytes);
    f.prefaulted = true;
  }
  CopyFrame(*p, f.picture.get());
  // The push comes after every write to the slot, since the receiving side may read it from then
  // on.
  pipe->input->Push(&f);
  pipe->writePosition = (pipe->writePosition + 1) % static_cast<int>(pipe->framePool.size());
  return H264_ENCODE_OK;
}

int brolH264EncodeLast(brolH264Param* p) {
  DrainPipeline(p);
  return H264_ENCODE_OK;
}

int brolH264EncodeClose(brolH264Param* p) {
  Release(p);
  return H264_ENCODE_OK;
}

}  // namespace marvolt

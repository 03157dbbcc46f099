// The parameter record of the H.264 encoder, its per-picture output record, result codes, option
// bits and the 64-byte aligned allocation every large encoder buffer uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marvolt {

struct brolH264Output {
  uint8_t* buf;   // the out_buf given with the frame
  int size;       // bytes written
  int64_t start;  // the frame's pts
  int64_t stop;   // the frame's pts
  int type;       // nal_unit_type of the picture's slices: 5 IDR, 1 otherwise
  // 1 when the picture did not fit into its output area (or max_slice_len) and its last
  // macroblocks were left out: the stream decodes, but that picture is incomplete.
  int truncated;
};

using brolH264Callback = void (*)(brolH264Output* output, void* user);

struct brolH264Param {
  uint8_t* input;
  unsigned width, height;
  int crop_width, crop_height;
  int64_t pts;
  double fps;
  unsigned idr_interval;
  int two_pass_encoding_mode;
  int cbr_flag;
  unsigned bps;
  unsigned QP;
  int chroma_QP_offset;
  int max_slice_len;
  unsigned num_ref_frames;
  int frame_flag;
  int idr_request;
  int level;
  int start_code;
  int encoder_option;
  int csp;
  uint8_t* out_buf;
  int nal_ref_idc, nal_unit_type;
  unsigned out_len;
  int deblock_off;
  int rc_type;
  unsigned num_of_thread;
  brolH264Callback callback;
  void* encoder;   // the WorkerContext array while open
  void* pipeline;  // the encoder pipeline while open
  // Optional buffer sizes (0: not given). When given, brolH264Encode refuses buffers that are too
  // small instead of reading or writing past them.
  unsigned in_size;
  unsigned out_size;
};

enum : int {
  H264_ENCODE_OK = 0,
  H264_ERR_ALIGNED_ALLOC = 1,
  H264_ERR_CSP = 2,
  H264_ERR_FPS = 3,
  H264_ERR_CBR_FLAG = 4,
  H264_ERR_IDR_INTERVAL = 5,
  H264_ERR_QP = 6,
  H264_ERR_BPS = 7,
  H264_ERR_CHROMA_QP_OFFSET = 8,
  H264_ERR_THREADS = 10,
  H264_ERR_REF_FRAMES = 11,
  H264_ERR_START_CODE = 13,
  H264_ERR_TWO_PASS = 14,
  H264_ERR_RC_TYPE = 15,
  H264_ERR_ALLOC = 17,
  H264_ERR_BUFFER = 18,  // a given buffer size is too small
  H264_ERR_STATE = 19,   // the encoder is not open
  H264_ERR_SIZE = 20,    // width or height 0 or odd: 4:2:0 is cropped in steps of 2 (H.264 7.4.2.1.1)
};

enum : int { H264_CSP_I420 = 1, H264_CSP_YV12 = 2 };

// encoder_option bits (the filter's presets are 0, 32, 72 and 201).
enum : int {
  kOption16x16Only = 1,
  kOptionNoSubSample = 2,
  kOptionNoHalfSample = 4,
  kOptionSadCosts = 8,
  kOptionSub8x8 = 32,
  kOptionNoSceneCut = 64,
  kOptionFastNeighbourhood = 128,
};

// The parameter check that opens brolH264EncodeInit: prints the failing test's message on
// standard output and returns its code; csp 0 becomes H264_CSP_I420.
int CheckH264Param(brolH264Param* param);

// 64-byte aligned blocks (2 MB aligned from 2 MB on, in transparent huge pages where the system
// has them); the raw pointer sits just before the aligned block. Null on failure; AlignedFree
// accepts null. AlignedCalloc's blocks are zero; from 256 KB on they are fresh mapped pages (2 MB
// aligned from 2 MB on), so the zeroing costs nothing until (and on the thread where) a page is
// first touched.
void* AlignedMalloc(size_t size);
void* AlignedCalloc(size_t size);
void AlignedFree(void* block);
// Faults in an AlignedCalloc block of `size` bytes writable without changing a byte, so a thread
// that has to wait anyway pays the first-touch cost instead of the one that will write the block.
// Blocks under 256 KB (written at allocation) and systems without the request are left as they are.
void PrefaultBlock(void* block, size_t size);

}  // namespace marvolt

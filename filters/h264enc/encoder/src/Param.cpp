#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "h264enc/H264Param.h"

namespace marvolt {

int CheckH264Param(brolH264Param* p) {
  struct Test {
    bool fails;
    const char* message;
    int code;
  };
  if (p->csp == 0) {
    std::printf("color space format range 1 ~ 2....set H264_CSP_I420 !!\n");
    p->csp = H264_CSP_I420;
  }
  const Test tests[] = {
      {p->csp != 1 && p->csp != 2, "color space format range error 1 ~ 2\n", H264_ERR_CSP},
      {!(p->fps >= 1.0 && p->fps <= 60.0), "FPS range error 1 ~ 60\n", H264_ERR_FPS},
      {p->idr_interval == 0, "IDR_interval only positive value\n", H264_ERR_IDR_INTERVAL},
      {p->cbr_flag != 0 && p->cbr_flag != 1, "CBR_flga only 0,1 value\n", H264_ERR_CBR_FLAG},
      {p->QP > 51, "QP range error 1 ~ 50\n", H264_ERR_QP},
      {p->bps < 1000, "BPS range error (bit/s)\n", H264_ERR_BPS},
      {p->chroma_QP_offset > 12 || p->chroma_QP_offset < -12, "chroma qp offset range error\n",
       H264_ERR_CHROMA_QP_OFFSET},
      {p->start_code != 0 && p->start_code != 1, "start code flag only 0,1 value\n", H264_ERR_START_CODE},
      {p->two_pass_encoding_mode < 0 || p->two_pass_encoding_mode > 2, "two pass encoding flag range error 0 ~ 2",
       H264_ERR_TWO_PASS},
      {p->rc_type != 0 && p->rc_type != 1 && p->rc_type != 2 && p->rc_type != 10, "RC type flag ragne error 0~2\n",
       H264_ERR_RC_TYPE},
      {p->num_ref_frames < 1 || p->num_ref_frames > 16, "number of refrence frame range error 1 ~ 16\n",
       H264_ERR_REF_FRAMES},
      {p->num_of_thread > 16, "number of thread range error 0 ~ 16\n", H264_ERR_THREADS},
  };
  for (const Test& t : tests) {
    if (t.fails) {
      std::printf("%s", t.message);
      return t.code;
    }
  }
  return H264_ENCODE_OK;
}

void* AlignedMalloc(size_t size) {
  // Picture-sized blocks start on a 2 MB boundary and ask for transparent huge pages: faulting
  // in the encoder's planes a 4 KB page at a time costs seconds on a virtual machine.
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t alignment = size >= kHugePage ? kHugePage : 64;
  const size_t extra = alignment + sizeof(void*);
  if (size > SIZE_MAX - extra) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::malloc(size + extra));
  if (raw == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
  auto* aligned = reinterpret_cast<uint8_t*>((start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1));
  std::memcpy(aligned - sizeof(void*), &raw, sizeof(void*));
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the block: the rest of the last one may belong to another.
  if (alignment == kHugePage) madvise(aligned, size / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return aligned;
}

void AlignedFree(void* block) {
  if (block == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(block) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

}  // namespace marvolt

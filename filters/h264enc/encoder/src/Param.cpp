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

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
// AlignedCalloc maps blocks from this size on instead of clearing them.
constexpr size_t kMapFrom = size_t{256} << 10;

// Sits just before every aligned block: where its memory came from, so that AlignedFree can give
// it back the same way.
struct BlockHeader {
  void* raw;
  size_t mapped;  // length of the mapping at raw; 0: raw came from malloc
};

void SetHeader(uint8_t* aligned, void* raw, size_t mapped) {
  const BlockHeader header{raw, mapped};
  std::memcpy(aligned - sizeof header, &header, sizeof header);
}

// A block of fresh anonymous pages: zero by the kernel's promise, and faulted in by whichever
// thread touches them first rather than by the one that allocates. Picture-sized blocks start on
// a 2 MB boundary (huge pages), smaller ones on a page. The mapping keeps one small page before
// the block for its header, so no huge page is spent on that.
void* MapZeroed(size_t size) {
  if (size > SIZE_MAX - kHugePage - 2 * kPage) return nullptr;
  const size_t alignment = size >= kHugePage ? kHugePage : kPage;
  const size_t body = (size + kPage - 1) / kPage * kPage;
  const size_t length = body + alignment + kPage;
  void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kPage + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  const uintptr_t keep = aligned - kPage, end = aligned + body;
  if (keep > start) munmap(raw, keep - start);
  if (start + length > end) munmap(reinterpret_cast<void*>(end), start + length - end);
  auto* block = reinterpret_cast<uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
  if (size >= kHugePage) madvise(block, size / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  SetHeader(block, reinterpret_cast<void*>(keep), end - keep);
  return block;
}

}  // namespace

void* AlignedMalloc(size_t size) {
  // Picture-sized blocks start on a 2 MB boundary and ask for transparent huge pages: faulting
  // in the encoder's planes a 4 KB page at a time costs seconds on a virtual machine.
  const size_t alignment = size >= kHugePage ? kHugePage : 64;
  const size_t extra = alignment + sizeof(BlockHeader);
  if (size > SIZE_MAX - extra) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::malloc(size + extra));
  if (raw == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(BlockHeader);
  auto* aligned = reinterpret_cast<uint8_t*>((start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1));
  SetHeader(aligned, raw, 0);
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the block: the rest of the last one may belong to another.
  if (alignment == kHugePage) madvise(aligned, size / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return aligned;
}

void* AlignedCalloc(size_t size) {
  // Zeroing 90 MB of picture buffers on the thread that opens the encoder took 1.35 s of a
  // transcoder's start; mapped pages are zero already and cost nothing until they are used. At
  // 720p every picture block is under 2 MB, so mapping starts well below that.
  if (size >= kMapFrom) return MapZeroed(size);
  void* block = AlignedMalloc(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void PrefaultBlock(void* block, size_t size) {
#ifdef MADV_POPULATE_WRITE
  if (block == nullptr || size < kMapFrom) return;
  BlockHeader header;
  std::memcpy(&header, static_cast<uint8_t*>(block) - sizeof header, sizeof header);
  if (header.mapped == 0) return;
  // The body is whole pages (see MapZeroed); a kernel without the request refuses it and the pages
  // are faulted in on first use as before.
  madvise(block, (size + kPage - 1) / kPage * kPage, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)size;
#endif
}

void AlignedFree(void* block) {
  if (block == nullptr) return;
  BlockHeader header;
  std::memcpy(&header, static_cast<uint8_t*>(block) - sizeof header, sizeof header);
  if (header.mapped != 0)
    munmap(header.raw, header.mapped);
  else
    std::free(header.raw);
}

}  // namespace marvolt

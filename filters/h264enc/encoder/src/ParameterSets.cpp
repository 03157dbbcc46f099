/*
 * Picks the lowest level whose limits cover a stream's size and rates, and serialises the two
 * parameter sets that a decoder needs before any slice. Each writer fills a BitWriter over the
 * caller's buffer field by field, then closes it through a shared last step that ends the bits and
 * settles the four-byte prefix. Nothing is kept between calls. Several fixed values here are a
 * contract with WriteSliceHeader in PictureCoder.cpp, so the two must change together.
 */
#include "ParameterSets.h"

#include "BitWriter.h"

namespace marvolt {
namespace {

// Table A-1 for levels 1 .. 5.1 (level 1b left out): level_idc, MaxFS, MaxBR (Baseline, kbit/s),
// MaxMBPS.
struct LevelLimits {
  int idc;
  long frameSize, bitRate, mbRate;
};
// Every limit column must stay non-decreasing: ChooseLevel takes the highest index any limit asks
// for and relies on that row covering the others too.
constexpr LevelLimits kLevels[15] = {
    {10, 99, 64, 1485},        {11, 396, 192, 3000},        {12, 396, 384, 6000},       {13, 396, 768, 11880},
    {20, 396, 2000, 11880},    {21, 792, 4000, 19800},      {22, 1620, 4000, 20250},    {30, 1620, 10000, 40500},
    {31, 3600, 14000, 108000}, {32, 5120, 20000, 216000},   {40, 8192, 20000, 245760},  {41, 8192, 50000, 245760},
    {42, 8704, 50000, 522240}, {50, 22080, 135000, 589824}, {51, 36864, 240000, 983040}};

// The first level whose limit the value does not exceed (equal limits resolve to the first).
template <typename Limit>
int IndexFor(long value, Limit limit) {
  for (int i = 0; i < 15; ++i)
    if (value <= limit(kLevels[i])) return i;
  // Not reached from ChooseLevel, which has already turned away values above the last row.
  return 14;
}

void NalHeader(BitWriter& w, int nalUnitType) {
  // With nal_ref_idc 3 the header byte is 0x67 for type 7 and 0x68 for type 8.
  PutBits(w, 0, 1);
  PutBits(w, 3, 2);
  PutBits(w, static_cast<uint32_t>(nalUnitType), 5);
}

uint32_t Finish(BitWriter& w, const brolH264Param& p) {
  // The trailing bits come first because the length prefix has to count them.
  WriteTrailingBits(w);
  ApplyLengthPrefix(w.buffer, w.length, p.start_code);
  return w.length;
}

}  // namespace

int ChooseLevel(unsigned width, unsigned height, double fps, unsigned bps, int cbrFlag) {
  // Example: 1280 x 720 at 30 fps gives 80 * 45 = 3600 macroblocks and 108000 per second, both
  // exactly level 31; at 20000 kbit/s with cbrFlag 1 the rate lifts it to 32.
  const long fs = static_cast<long>(width / 16) * static_cast<long>(height / 16);
  const long mbps = static_cast<long>(static_cast<double>(fs) * fps);
  const long kbps = static_cast<long>(bps / 1000);
  if (fs > 36864 || kbps > 240000 || mbps > 983040) return 0;
  int index = IndexFor(fs, [](const LevelLimits& l) { return l.frameSize; });
  if (cbrFlag == 1) {
    const int byRate = IndexFor(kbps, [](const LevelLimits& l) { return l.bitRate; });
    if (byRate > index) index = byRate;
  }
  const int byMbRate = IndexFor(mbps, [](const LevelLimits& l) { return l.mbRate; });
  if (byMbRate > index) index = byMbRate;
  return kLevels[index].idc;
}

void ApplyLengthPrefix(uint8_t* nal, uint32_t length, int startCode) {
  if (startCode != 0 || length < 4) return;
  // The length leaves out its own four bytes: a 24-byte unit gets 00 00 00 14.
  const uint32_t n = length - 4;
  nal[0] = static_cast<uint8_t>(n >> 24);
  nal[1] = static_cast<uint8_t>(n >> 16);
  nal[2] = static_cast<uint8_t>(n >> 8);
  nal[3] = static_cast<uint8_t>(n);
}

// H.264 7.3.2.1, Constrained Baseline: constraint_set0_flag and constraint_set1_flag (A.2.1.1).
uint32_t WriteSequenceParameterSet(const brolH264Param& p, uint8_t* out, uint32_t limit) {
  BitWriter w;
  BitWriterInit(w, out, limit);
  NalHeader(w, 7);
  PutBits(w, 66, 8);    // profile_idc
  PutBits(w, 0xC0, 8);  // constraint_set0_flag and constraint_set1_flag 1, the others and reserved 0
  PutBits(w, static_cast<uint32_t>(p.level), 8);
  WriteUe(w, 0);  // seq_parameter_set_id
  // WriteSliceHeader writes frame_num modulo 512 in 9 bits and the order count in 8; other widths
  // here would misalign every slice header.
  WriteUe(w, 5);  // log2_max_frame_num_minus4: frame_num has 9 bits
  WriteUe(w, 0);  // pic_order_cnt_type
  WriteUe(w, 4);  // log2_max_pic_order_cnt_lsb_minus4: 8 bits
  WriteUe(w, p.num_ref_frames);
  PutBits(w, 0, 1);  // gaps_in_frame_num_value_allowed_flag
  WriteUe(w, p.width / 16 - 1);
  WriteUe(w, p.height / 16 - 1);
  PutBits(w, 1, 1);  // frame_mbs_only_flag
  PutBits(w, 0, 1);  // direct_8x8_inference_flag
  const bool crop = p.crop_width != static_cast<int>(p.width) || p.crop_height != static_cast<int>(p.height);
  PutBits(w, crop ? 1 : 0, 1);
  if (crop) {
    WriteUe(w, 0);
    // Offsets count in units of two luma samples, taken from the right and bottom only: 1088 coded
    // rows showing 1080 give 4.
    WriteUe(w, static_cast<uint32_t>((static_cast<int>(p.width) - p.crop_width) / 2));
    WriteUe(w, 0);
    WriteUe(w, static_cast<uint32_t>((static_cast<int>(p.height) - p.crop_height) / 2));
  }
  PutBits(w, 0, 1);  // vui_parameters_present_flag
  return Finish(w, p);
}

// H.264 7.3.2.2.
uint32_t WritePictureParameterSet(const brolH264Param& p, uint8_t* out, uint32_t limit) {
  BitWriter w;
  BitWriterInit(w, out, limit);
  NalHeader(w, 8);
  WriteUe(w, 0);     // pic_parameter_set_id
  WriteUe(w, 0);     // seq_parameter_set_id
  PutBits(w, 0, 1);  // entropy_coding_mode_flag: CAVLC
  PutBits(w, 0, 1);  // pic_order_present_flag
  WriteUe(w, 0);     // num_slice_groups_minus1
  // Slice headers never override this default count. CheckH264Param's minimum of 1 keeps the
  // unsigned subtraction from wrapping.
  WriteUe(w, p.num_ref_frames - 1);
  WriteUe(w, 0);     // num_ref_idx_l1_active_minus1
  PutBits(w, 0, 1);  // weighted_pred_flag
  PutBits(w, 0, 2);  // weighted_bipred_idc
  // Slices send their QP as qp - 26, which relies on this zero.
  WriteSe(w, 0);     // pic_init_qp_minus26
  WriteSe(w, 0);     // pic_init_qs_minus26
  WriteSe(w, p.chroma_QP_offset);
  // Must agree with the slice's deblockOff, since the slice header carries
  // disable_deblocking_filter_idc only when that is set.
  PutBits(w, p.deblock_off ? 1 : 0, 1);  // deblocking_filter_control_present_flag
  PutBits(w, 0, 1);                      // constrained_intra_pred_flag
  PutBits(w, 0, 1);                      // redundant_pic_cnt_present_flag
  return Finish(w, p);
}

}  // namespace marvolt

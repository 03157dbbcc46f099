/*
 * Reads from an H.264 sequence parameter set how many pictures may be held back for reordering,
 * and derives decoding times from presentation times for a given depth. The set may come as a bare
 * NAL unit or inside start-code data; its fields have variable length, so everything before the
 * wanted one is walked in order. DecodeTimeline takes presentation times in decoding order, one
 * call per picture, and keeps its state between calls until Restart. A set that ends early or
 * holds a refused value yields no depth.
 */
#include "tswriter/decode_times.h"

#include <algorithm>

namespace tswriter {

namespace {

// An RBSP reader over a NAL unit that drops emulation prevention bytes (7.4.1) as it goes.
class RbspReader {
 public:
  RbspReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  bool Bit(uint32_t* out) {
    // m_bit counts the unread bits of m_byte, which are handed out from the most significant down;
    // at 0 the next byte is fetched.
    if (m_bit == 0) {
      if (!NextByte()) return false;
      m_bit = 8;
    }
    --m_bit;
    *out = (m_byte >> m_bit) & 1u;
    return true;
  }
  bool Bits(uint32_t n, uint32_t* out) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t b = 0;
      if (!Bit(&b)) return false;
      v = (v << 1) | b;
    }
    *out = v;
    return true;
  }
  bool Skip(uint32_t n) {
    uint32_t ignored = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (!Bit(&ignored)) return false;
    return true;
  }
  // ue(v) of 9.1; values beyond 32 bits are refused.
  bool Ue(uint32_t* out) {
    uint32_t zeros = 0, b = 0;
    for (;;) {
      if (!Bit(&b)) return false;
      if (b) break;
      if (++zeros > 31) return false;
    }
    // The zeros tell how many bits follow the first 1. For 00101, zeros is 2 and rest is 1, so the
    // value is 4 - 1 + 1 = 4.
    uint32_t rest = 0;
    if (!Bits(zeros, &rest)) return false;
    *out = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
  }
  // A signed code has the same bit layout as ue(v) and only maps the number differently, so it can
  // be passed over as unsigned.
  bool Se() {
    uint32_t ignored = 0;
    return Ue(&ignored);
  }

 private:
  bool NextByte() {
    if (m_pos >= m_size) return false;
    // After two zero bytes a 3 is only padding: 00 00 03 01 is read as 00 00 01. The zero count
    // restarts, so the byte after the 3 is taken as data.
    if (m_zeros >= 2 && m_data[m_pos] == 3) {
      m_zeros = 0;
      if (++m_pos >= m_size) return false;
    }
    m_byte = m_data[m_pos++];
    m_zeros = m_byte == 0 ? m_zeros + 1 : 0;
    return true;
  }
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  uint32_t m_zeros = 0;
  uint32_t m_byte = 0;
  uint32_t m_bit = 0;
};

bool SkipScalingList(RbspReader& r, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    // Once next is 0 the rest of the list repeats the last value and no more codes are stored;
    // reading on would eat the fields that follow.
    if (next != 0) {
      uint32_t code = 0;
      if (!r.Ue(&code)) return false;
      // Odd codes are positive and even ones negative: 3 gives 2, 4 gives -2. The 64-bit type
      // keeps code + 1 from wrapping.
      const int64_t delta = (code & 1u) ? (int64_t{code} + 1) / 2 : -(int64_t{code} / 2);  // se(v)
      next = static_cast<int32_t>(((last + delta) % 256 + 256) % 256);
    }
    last = next == 0 ? last : next;
  }
  return true;
}

bool SkipHrd(RbspReader& r) {
  uint32_t count = 0, v = 0;
  // The count is stored minus one, hence the `<=` in the loop below: 0 still means one entry.
  if (!r.Ue(&count) || count > 31 || !r.Skip(8)) return false;
  for (uint32_t i = 0; i <= count; ++i)
    if (!r.Ue(&v) || !r.Ue(&v) || !r.Skip(1)) return false;
  return r.Skip(20);
}

// MaxDpbMbs of Table A-1 by level_idc (level 1b: level_idc 11 with constraint_set3_flag in the
// Baseline, Main and Extended profiles, or level_idc 9).
int64_t MaxDpbMbs(uint32_t profile, uint32_t constraints, uint32_t level) {
  const bool level1b =
      level == 9 || (level == 11 && (constraints & 0x10) && (profile == 66 || profile == 77 || profile == 88));
  if (level1b || level == 10) return 396;
  switch (level) {
    case 11:
      return 900;
    case 12:
    case 13:
    case 20:
      return 2376;
    case 21:
      return 4752;
    case 22:
    case 30:
      return 8100;
    case 31:
      return 18000;
    case 32:
      return 20480;
    case 40:
    case 41:
      return 32768;
    case 42:
      return 34816;
    case 50:
      return 110400;
    case 51:
    case 52:
      return 184320;
    default:
      return 696320;  // levels 6 to 6.2, and unknown ones at the largest
  }
}

}  // namespace

std::optional<int32_t> H264ReorderDepth(const uint8_t* nal, size_t size) {
  if (nal == nullptr || size < 4 || (nal[0] & 0x1F) != 7) return std::nullopt;
  RbspReader r(nal + 1, size - 1);
  uint32_t profile = 0, constraints = 0, level = 0, v = 0;
  if (!r.Bits(8, &profile) || !r.Bits(8, &constraints) || !r.Bits(8, &level) || !r.Ue(&v)) return std::nullopt;
  // These profiles store chroma, bit depth and scaling fields that the others lack. A profile
  // missing here would have them read as the fields that come next.
  static constexpr uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
    uint32_t chroma = 0, present = 0;
    if (!r.Ue(&chroma) || chroma > 3) return std::nullopt;
    if (chroma == 3 && !r.Skip(1)) return std::nullopt;
    if (!r.Ue(&v) || !r.Ue(&v) || !r.Skip(1) || !r.Bit(&present)) return std::nullopt;
    if (present) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
        uint32_t listPresent = 0;
        if (!r.Bit(&listPresent)) return std::nullopt;
        if (listPresent && !SkipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  uint32_t pocType = 0;
  if (!r.Ue(&v) || !r.Ue(&pocType)) return std::nullopt;
  if (pocType == 0) {
    if (!r.Ue(&v)) return std::nullopt;
  } else if (pocType == 1) {
    uint32_t cycle = 0;
    if (!r.Skip(1) || !r.Se() || !r.Se() || !r.Ue(&cycle) || cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle; ++i)
      if (!r.Se()) return std::nullopt;
  } else if (pocType != 2) {
    return std::nullopt;
  }
  uint32_t widthMbs = 0, heightUnits = 0, frameMbsOnly = 0, cropping = 0, vui = 0;
  if (!r.Ue(&v) || !r.Skip(1) || !r.Ue(&widthMbs) || !r.Ue(&heightUnits) || !r.Bit(&frameMbsOnly)) return std::nullopt;
  if (widthMbs > 0xFFFF || heightUnits > 0xFFFF) return std::nullopt;  // no picture is that large
  if (!frameMbsOnly && !r.Skip(1)) return std::nullopt;
  if (!r.Skip(1) || !r.Bit(&cropping)) return std::nullopt;
  if (cropping && (!r.Ue(&v) || !r.Ue(&v) || !r.Ue(&v) || !r.Ue(&v))) return std::nullopt;
  if (!r.Bit(&vui)) return std::nullopt;

  // Inferred when the VUI does not state it (E.2.1).
  const bool intraProfile = (constraints & 0x10) && (profile == 44 || profile == 86 || profile == 100 ||
                                                     profile == 110 || profile == 122 || profile == 244);
  // Both sizes are stored minus one, and the height counts field-sized units unless frameMbsOnly
  // is set. 119 and 67 with the flag set give 120 * 68 = 8160 macroblocks; at level 40 the
  // inferred depth is 32768 / 8160 = 4.
  const int64_t pictureMbs = (int64_t{widthMbs} + 1) * (int64_t{heightUnits} + 1) * (frameMbsOnly ? 1 : 2);
  const int32_t inferred =
      intraProfile ? 0
                   : static_cast<int32_t>(std::min<int64_t>(MaxDpbMbs(profile, constraints, level) / pictureMbs, 16));
  if (!vui) return inferred;

  uint32_t flag = 0;
  if (!r.Bit(&flag)) return std::nullopt;  // aspect_ratio_info_present_flag
  if (flag) {
    uint32_t idc = 0;
    // The value 255 announces an explicit aspect ratio, two 16-bit numbers, which must be passed
    // over too.
    if (!r.Bits(8, &idc) || (idc == 255 && !r.Skip(32))) return std::nullopt;
  }
  if (!r.Bit(&flag) || (flag && !r.Skip(1))) return std::nullopt;  // overscan
  if (!r.Bit(&flag)) return std::nullopt;                          // video_signal_type_present_flag
  if (flag) {
    uint32_t colour = 0;
    if (!r.Skip(4) || !r.Bit(&colour) || (colour && !r.Skip(24))) return std::nullopt;
  }
  if (!r.Bit(&flag) || (flag && (!r.Ue(&v) || !r.Ue(&v)))) return std::nullopt;  // chroma location
  if (!r.Bit(&flag) || (flag && !r.Skip(65))) return std::nullopt;               // timing info
  uint32_t nalHrd = 0, vclHrd = 0;
  if (!r.Bit(&nalHrd) || (nalHrd && !SkipHrd(r))) return std::nullopt;
  if (!r.Bit(&vclHrd) || (vclHrd && !SkipHrd(r))) return std::nullopt;
  if ((nalHrd || vclHrd) && !r.Skip(1)) return std::nullopt;  // low_delay_hrd_flag
  uint32_t restriction = 0;
  if (!r.Skip(1) || !r.Bit(&restriction)) return std::nullopt;  // pic_struct_present_flag
  if (!restriction) return inferred;
  uint32_t reorder = 0;
  if (!r.Skip(1) || !r.Ue(&v) || !r.Ue(&v) || !r.Ue(&v) || !r.Ue(&v) || !r.Ue(&reorder)) return std::nullopt;
  return static_cast<int32_t>(std::min<uint32_t>(reorder, 16));
}

std::optional<int32_t> H264ReorderDepthOfAnnexB(const uint8_t* data, size_t size) {
  if (data == nullptr) return std::nullopt;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const size_t start = i + 3;
    if ((data[start] & 0x1F) != 7) continue;
    // The unit ends before the next 00 00 01 or 00 00 00, or at the end of the data when neither
    // follows.
    size_t end = start;
    while (end + 2 < size && !(data[end] == 0 && data[end + 1] == 0 && (data[end + 2] == 1 || data[end + 2] == 0)))
      ++end;
    if (end + 2 >= size) end = size;
    return H264ReorderDepth(data + start, end - start);
  }
  return std::nullopt;
}

DecodeTimeline::DecodeTimeline(int32_t depth, double step) : m_depth(std::clamp(depth, 0, 16)), m_step(step) {}

// With m_count at 0, Next takes a new m_first and ignores m_last, so times may jump back after a
// seek.
void DecodeTimeline::Restart() {
  m_largest.clear();
  m_count = 0;
}

double DecodeTimeline::Next(double pts) {
  if (m_count == 0) m_first = pts;
  // m_largest holds the depth + 1 largest times so far, ascending. Its front has at most `depth`
  // later times before it in decoding order, which makes it the decoding time.
  const size_t keep = static_cast<size_t>(m_depth) + 1;
  if (m_largest.size() < keep) {
    m_largest.insert(std::upper_bound(m_largest.begin(), m_largest.end(), pts), pts);
  } else if (pts > m_largest.front()) {
    m_largest.erase(m_largest.begin());
    m_largest.insert(std::upper_bound(m_largest.begin(), m_largest.end(), pts), pts);
  }
  // The first `depth` pictures have too little history and are counted back from the first time.
  // With depth 1 and step 0.04, times 0, 0.08, 0.04, 0.16, 0.12 give -0.04, 0, 0.04, 0.08, 0.12.
  double dts = m_count < m_depth ? m_first - static_cast<double>(m_depth - m_count) * m_step : m_largest.front();
  // A stream reordered deeper than it declares, or with equal times, still gets rising decoding
  // times (one 90 kHz tick apart at least), at its presentation time where it cannot keep below.
  constexpr double kTick = 1.0 / 90000.0;
  dts = std::min(dts, pts);
  // Applied after the cap at pts, so rising order wins when the two conflict.
  if (m_count > 0) dts = std::max(dts, m_last + kTick);
  m_last = dts;
  ++m_count;
  return dts;
}

}  // namespace tswriter

// The Huffman codebooks against ISO/IEC 14496-3: complete prefix codes, codewords the standard
// fixes, and a table of tuples written by the encoder and read back by a decoder written here
// from the standard's index rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "aac_core.h"
#include "tables.h"

using namespace aacenc;

namespace {

// Reads MSB-first bits from a byte vector.
struct Reader {
  // Held by reference, so the vector must outlive the reader. Reading past its end throws from
  // at() instead of returning stray bits.
  const std::vector<uint8_t>& data;
  size_t pos = 0;
  uint32_t bit() {
    // Position 10, for example, is byte 1 shifted right by 5.
    const uint32_t b = (data.at(pos / 8) >> (7 - pos % 8)) & 1u;
    ++pos;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // Finds the codeword by growing the prefix until it matches an entry of the book.
  int code(const uint16_t* codes, const uint8_t* lengths, int size) {
    // Length and value must both match, since 0 and 00 have the same value. 19 bits is the longest
    // codeword tested here, a scalefactor one; no match by then gives -1.
    uint32_t v = 0;
    for (int len = 1; len <= 19; ++len) {
      v = (v << 1) | bit();
      for (int i = 0; i < size; ++i)
        if (lengths[i] == len && codes[i] == v) return i;
    }
    return -1;
  }
};

// Decodes one tuple of codebook cb by the standard's rules for that book.
std::vector<int> decodeTuple(Reader& r, int cb) {
  const SpectrumCodebook& b = kSpectrumCodebooks[cb];
  const int idx = r.code(b.codes, b.lengths, b.size);
  EXPECT_GE(idx, 0);
  std::vector<int> v;
  // The index is a number in base 3, 9 or a larger base, with one digit for each value. Books 1,
  // 2, 5 and 6 subtract an offset to get signed values, so index 40 = 27 + 9 + 3 + 1 means four
  // zeros in book 1, and 4 * 9 + 4 means two in book 5.
  if (cb <= 2) {
    v = {idx / 27 - 1, idx / 9 % 3 - 1, idx / 3 % 3 - 1, idx % 3 - 1};
  } else if (cb <= 4) {
    v = {idx / 27, idx / 9 % 3, idx / 3 % 3, idx % 3};
  } else if (cb <= 6) {
    v = {idx / 9 - 4, idx % 9 - 4};
  } else {
    const int mod = cb <= 8 ? 8 : (cb <= 10 ? 13 : 17);
    v = {idx / mod, idx % mod};
  }
  // Sign bits follow the codeword, one for each nonzero value in order; a set bit means negative.
  // They all come before the escapes, so this loop must finish first.
  if (b.unsignedValues)
    for (int& x : v)
      if (x != 0 && r.bit()) x = -x;
  if (cb == 11)
    for (int& x : v) {
      // A magnitude of 16 announces an escape: n ones, a zero, then n + 4 bits below an implied
      // leading one. 31 is 0 then 1111, or 16 + 15; 8191 has n = 8 and is 4096 + 4095.
      if (std::abs(x) != 16) continue;
      int n = 0;
      while (r.bit()) ++n;
      const int mag = (1 << (n + 4)) + static_cast<int>(r.bits(n + 4));
      x = x < 0 ? -mag : mag;
    }
  return v;
}

TEST(AacHuffman, EveryBookIsACompletePrefixCode) {
  // The code type is left open because scalefactor codewords need more than 16 bits.
  auto check = [](auto codes, const uint8_t* lengths, int size) {
    double kraft = 0;
    for (int i = 0; i < size; ++i) {
      // A Kraft sum of exactly 1 means no bit pattern is left without a codeword. The terms are
      // powers of two, so adding them loses nothing.
      kraft += 1.0 / static_cast<double>(1u << lengths[i]);
      EXPECT_LT(static_cast<uint32_t>(codes[i]), 1u << lengths[i]);
      for (int j = 0; j < size; ++j) {
        // The longer code is cut to the shorter one's length and must differ. At equal lengths the
        // shift is zero, which catches duplicates.
        if (i == j || lengths[j] < lengths[i]) continue;
        EXPECT_NE(static_cast<uint32_t>(codes[j]) >> (lengths[j] - lengths[i]), static_cast<uint32_t>(codes[i]))
            << "entry " << i << " is a prefix of " << j;
      }
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0);
  };
  check(kScalefactorCodes, kScalefactorLengths, 121);
  for (int cb = 1; cb <= 11; ++cb)
    check(kSpectrumCodebooks[cb].codes, kSpectrumCodebooks[cb].lengths, kSpectrumCodebooks[cb].size);
}

TEST(AacHuffman, CodewordsFixedByTheStandard) {
  struct Case {
    int cb, index, length;
    uint32_t code;
  };
  // The indices follow the rules in decodeTuple: 288 = 16 * 17 + 16 is a pair of escapes in book
  // 11, and 80 is four twos in book 4.
  const Case cases[] = {{1, 40, 1, 0x0},      {2, 40, 3, 0x0},    {3, 0, 1, 0x0},  {5, 40, 1, 0x0},
                        {7, 0, 1, 0x0},       {9, 0, 1, 0x0},     {11, 0, 4, 0x0}, {11, 288, 5, 0x04},
                        {10, 168, 12, 0xfff}, {4, 80, 11, 0x7fc}, {6, 40, 4, 0x0}, {8, 9, 3, 0x0}};
  for (const Case& c : cases) {
    EXPECT_EQ(kSpectrumCodebooks[c.cb].lengths[c.index], c.length) << "book " << c.cb;
    EXPECT_EQ(kSpectrumCodebooks[c.cb].codes[c.index], c.code) << "book " << c.cb;
  }
  EXPECT_EQ(kScalefactorLengths[60], 1);  // delta 0
  EXPECT_EQ(kScalefactorCodes[60], 0u);
  EXPECT_EQ(kScalefactorLengths[0], 18);  // delta -60
  EXPECT_EQ(kScalefactorCodes[120], 0x7fff3u);
}

TEST(AacHuffman, TuplesWrittenAreReadBack) {
  struct Case {
    int cb;
    std::vector<int> values;
  };
  // Covers zeros, both signs and the escape borders: 15 needs none, 16 to 31 take the shortest, 32
  // the next, and 8191 is the largest tried.
  const std::vector<Case> cases = {
      {1, {-1, 0, 1, 1}},  {1, {0, 0, 0, 0}},   {2, {1, -1, -1, 0}}, {3, {2, 0, -1, -2}}, {4, {-2, 2, 1, 0}},
      {5, {-4, 4}},        {6, {3, -2}},        {7, {-7, 0}},        {8, {5, 6}},         {9, {12, -11}},
      {10, {-12, 0}},      {11, {15, -3}},      {11, {16, -16}},     {11, {31, 32}},      {11, {-63, 64}},
      {11, {8191, -8191}}, {11, {-1000, 4095}}, {11, {0, 0}},
  };
  uint8_t area[256] = {};
  BitBuffer bb;
  bitBufferInit(&bb, area, sizeof area);
  for (const Case& c : cases) {
    std::vector<int16_t> lines(c.values.begin(), c.values.end());
    writeSpectralValues(lines.data(), static_cast<int>(lines.size()), c.cb, &bb);
  }
  std::vector<uint8_t> data(area, area + sizeof area);
  Reader r{data};
  for (const Case& c : cases) EXPECT_EQ(decodeTuple(r, c.cb), c.values) << "book " << c.cb;
  // The tuples lie back to back, so one wrong length upsets those after it. This last check
  // catches surplus bits at the end.
  EXPECT_EQ(r.pos, static_cast<size_t>(bitBufferGetBitCount(&bb)));
}

TEST(AacHuffman, CountsMatchWrittenBitsAndEscapeCost) {
  const int16_t band[8] = {16, -31, 32, 63, 0, 1, -2, 8191};
  int counts[12];
  countBandBits(band, 8, 8191, counts);
  // The band holds values above 12, too large for books 1 to 10, and is not all zero, so book 0 is
  // out too.
  for (int cb = 0; cb <= 10; ++cb) EXPECT_EQ(counts[cb], kInvalidBits) << cb;
  uint8_t area[64] = {};
  BitBuffer bb;
  bitBufferInit(&bb, area, sizeof area);
  writeSpectralValues(band, 8, 11, &bb);
  EXPECT_EQ(counts[11], bitBufferGetBitCount(&bb));
  const int16_t small[4] = {1, -1, 0, 1};
  countBandBits(small, 4, 1, counts);
  EXPECT_EQ(counts[0], kInvalidBits);
  // Adding 1 to each value gives the digits 2, 0, 1, 2, index 59. Book 1 carries signs in its
  // index, so the codeword length is the whole cost.
  EXPECT_EQ(counts[1], kSpectrumCodebooks[1].lengths[27 * 2 + 9 * 0 + 3 * 1 + 2]);
}

TEST(AacHuffman, ScalefactorDeltasReadBack) {
  uint8_t area[512] = {};
  BitBuffer bb;
  bitBufferInit(&bb, area, sizeof area);
  for (int d = -60; d <= 60; ++d) ASSERT_EQ(writeScalefactorDelta(d, &bb), 0);
  EXPECT_EQ(writeScalefactorDelta(61, &bb), 1);
  EXPECT_EQ(writeScalefactorDelta(-61, &bb), 1);
  std::vector<uint8_t> data(area, area + sizeof area);
  Reader r{data};
  std::vector<uint16_t> codes(kScalefactorCodes, kScalefactorCodes + 121);
  // The search is repeated here because Reader::code takes 16-bit codes and these reach 19 bits.
  for (int d = -60; d <= 60; ++d) {
    uint32_t v = 0;
    int found = -1;
    for (int len = 1; len <= 19 && found < 0; ++len) {
      v = (v << 1) | r.bit();
      for (int i = 0; i < 121; ++i)
        if (kScalefactorLengths[i] == len && kScalefactorCodes[i] == v) found = i;
    }
    // The index is the delta plus 60. If nothing matched, found - 60 is -61, which no tested delta
    // equals.
    EXPECT_EQ(found - 60, d);
    EXPECT_EQ(scalefactorCodeLength(d), kScalefactorLengths[d + 60]);
  }
}

}  // namespace

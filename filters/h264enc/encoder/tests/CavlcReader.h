// A CAVLC residual reader for the tests, written from H.264 7.3.5.3.2 and 9.2 with its own copy of
// the code tables, transcribed as bit strings from a second public statement of the standard.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BitReader.h"

namespace cavlc_reader {

// coeff_token codes listed TotalCoeff 0..16, TrailingOnes 0..min(TotalCoeff, 3) within each.
// clang-format off
inline const char* const kCoeffTokenLists[4] = {
  // 0 <= nC < 2
  "1 000101 01 00000111 000100 001 000000111 00000110 0000101 00011 0000000111 000000110 00000101 000011 "
  "00000000111 0000000110 000000101 0000100 0000000001111 00000000110 0000000101 00000100 0000000001011 "
  "0000000001110 00000000101 000000100 0000000001000 0000000001010 0000000001101 0000000100 00000000001111 "
  "00000000001110 0000000001001 00000000100 00000000001011 00000000001010 00000000001101 0000000001100 "
  "000000000001111 000000000001110 00000000001001 00000000001100 000000000001011 000000000001010 "
  "000000000001101 00000000001000 0000000000001111 000000000000001 000000000001001 000000000001100 "
  "0000000000001011 0000000000001110 0000000000001101 000000000001000 0000000000000111 0000000000001010 "
  "0000000000001001 0000000000001100 0000000000000100 0000000000000110 0000000000000101 0000000000001000",
  // 2 <= nC < 4
  "11 001011 10 000111 00111 011 0000111 001010 001001 0101 00000111 000110 000101 0100 00000100 0000110 "
  "0000101 00110 000000111 00000110 00000101 001000 00000001111 000000110 000000101 000100 00000001011 "
  "00000001110 00000001101 0000100 000000001111 00000001010 00000001001 000000100 000000001011 000000001110 "
  "000000001101 00000001100 000000001000 000000001010 000000001001 00000001000 0000000001111 0000000001110 "
  "0000000001101 000000001100 0000000001011 0000000001010 0000000001001 0000000001100 0000000000111 "
  "00000000001011 0000000000110 0000000001000 00000000001001 00000000001000 00000000001010 0000000000001 "
  "00000000000111 00000000000110 00000000000101 00000000000100",
  // 4 <= nC < 8
  "1111 001111 1110 001011 01111 1101 001000 01100 01110 1100 0001111 01010 01011 1011 0001011 01000 01001 "
  "1010 0001001 001110 001101 1001 0001000 001010 001001 1000 00001111 0001110 0001101 01101 00001011 "
  "00001110 0001010 001100 000001111 00001010 00001101 0001100 000001011 000001110 00001001 00001100 "
  "000001000 000001010 000001101 00001000 0000001101 000000111 000001001 000001100 0000001001 0000001100 "
  "0000001011 0000001010 0000000101 0000001000 0000000111 0000000110 0000000001 0000000100 0000000011 "
  "0000000010",
  // nC = -1 (chroma DC), TotalCoeff 0..4
  "01 000111 1 000100 000110 001 000011 0000011 0000010 000101 000010 00000011 00000010 0000000",
};
// total_zeros, 4x4 blocks: one list per TotalCoeff 1..15, total_zeros from 0.
inline const char* const kTotalZeros[15] = {
  "1 011 010 0011 0010 00011 00010 000011 000010 0000011 0000010 00000011 00000010 000000011 000000010 000000001",
  "111 110 101 100 011 0101 0100 0011 0010 00011 00010 000011 000010 000001 000000",
  "0101 111 110 101 0100 0011 100 011 0010 00011 00010 000001 00001 000000",
  "00011 111 0101 0100 110 101 100 0011 011 0010 00010 00001 00000",
  "0101 0100 0011 111 110 101 100 011 0010 00001 0001 00000",
  "000001 00001 111 110 101 100 011 010 0001 001 000000",
  "000001 00001 101 100 011 11 010 0001 001 000000",
  "000001 0001 00001 011 11 10 010 001 000000",
  "000001 000000 0001 11 10 001 01 00001",
  "00001 00000 001 11 10 01 0001",
  "0000 0001 001 010 1 011",
  "0000 0001 01 1 001",
  "000 001 1 01",
  "00 01 1",
  "0 1",
};
// Only TotalCoeff 1..3 need a list: with all four chroma DC coefficients present there are no
// zeros to count, and ReadBlock reads no code.
inline const char* const kTotalZerosChromaDc[3] = {"1 01 001 000", "1 01 00", "1 0"};
// run_before by zerosLeft 1..6 and > 6.
inline const char* const kRunBefore[7] = {
  "1 0", "1 01 00", "11 10 01 00", "11 10 01 001 000", "11 10 011 010 001 000", "11 000 001 011 010 101 100",
  "111 110 101 100 011 010 001 0001 00001 000001 0000001 00000001 000000001 0000000001 00000000001",
};
// clang-format on

inline std::vector<std::string> Split(const char* list) {
  // Splitting is on blanks, so the blank that ends each piece of a multi-line list matters:
  // without it two codes would join into one and shift every index after them.
  std::istringstream in(list);
  std::vector<std::string> out;
  for (std::string s; in >> s;) out.push_back(s);
  return out;
}

// Index of the matching code of a list, or throws.
inline int ReadCode(BitReader& r, const char* list) {
  const auto codes = Split(list);
  // The first match wins, so no code of a list may be a prefix of another, and Match must consume
  // bits only when it succeeds.
  for (size_t k = 0; k < codes.size(); ++k)
    if (r.Match(codes[k])) return static_cast<int>(k);
  throw std::runtime_error("no code matches");
}

// Reads one residual block; returns the levels in scan order (signed).
inline std::vector<int> ReadBlock(BitReader& r, int nC, int maxNumCoeff) {
  int total = 0, trailingOnes = 0;
  if (nC >= 8) {
    // From nC 8 on the token is a fixed six bits: TotalCoeff - 1 in the upper four, TrailingOnes
    // in the lower two. The value 3 would mean one coefficient with three trailing ones, which
    // cannot be, so it stands for the empty block.
    const int v = static_cast<int>(r.Bits(6));
    if (v == 3) {
      total = 0;
    } else {
      total = (v >> 2) + 1;
      trailingOnes = v & 3;
    }
  } else {
    const int index = ReadCode(r, kCoeffTokenLists[nC < 0 ? 3 : (nC < 2 ? 0 : (nC < 4 ? 1 : 2))]);
    // Walk the listing order (TotalCoeff, TrailingOnes) to the index.
    int k = 0;
    // Index 9 gives (3, 3): TotalCoeff 0, 1 and 2 take 1 + 2 + 3 entries, and TotalCoeff 3 takes
    // 6..9.
    for (int tc = 0; tc <= 16; ++tc)
      for (int t1 = 0; t1 <= (tc < 3 ? tc : 3); ++t1, ++k)
        if (k == index) total = tc, trailingOnes = t1;
  }
  std::vector<int> coeff(static_cast<size_t>(maxNumCoeff), 0);
  // An empty block ends with its token; going on would index the total_zeros lists at -1.
  if (total == 0) return coeff;
  // Levels come highest frequency first, so level[0] belongs to the last nonzero position in scan
  // order.
  std::vector<int> level(static_cast<size_t>(total));
  int suffixLength = (total > 10 && trailingOnes < 3) ? 1 : 0;
  for (int i = 0; i < total; ++i) {
    if (i < trailingOnes) {
      level[i] = r.Bit() ? -1 : 1;
      continue;
    }
    int prefix = 0;
    while (r.Bit() == 0) ++prefix;
    int levelCode = (prefix < 15 ? prefix : 15) << suffixLength;
    // The escapes: prefix 14 without a suffix length takes 4 bits, prefix 15 takes 12, and each
    // further prefix one more.
    const int suffixSize = (prefix == 14 && suffixLength == 0) ? 4 : (prefix >= 15 ? prefix - 3 : suffixLength);
    if (suffixSize > 0) levelCode += static_cast<int>(r.Bits(suffixSize));
    // Prefix 14 with its 4 bits covers levelCode 14..29 here, so the escape has to start at 15 +
    // 15 = 30.
    if (prefix >= 15 && suffixLength == 0) levelCode += 15;
    // Prefix 16 adds 8192 - 4096 = 4096, carrying on where the 12-bit suffix of prefix 15 ends.
    if (prefix >= 16) levelCode += (1 << (prefix - 3)) - 4096;
    // With fewer than three trailing ones the next level cannot be 1 or -1, or it would have been
    // counted among them, so the code skips those two values.
    if (i == trailingOnes && trailingOnes < 3) levelCode += 2;
    // Even codes are positive, odd ones negative: 0, 1, 2, 3 give 1, -1, 2, -2.
    level[i] = (levelCode % 2 == 0) ? (levelCode + 2) >> 1 : (-levelCode - 1) >> 1;
    // This has to precede the growth test, which shifts by suffixLength - 1. A first level above 3
    // thus moves suffixLength from 0 straight to 2.
    if (suffixLength == 0) suffixLength = 1;
    if ((level[i] < 0 ? -level[i] : level[i]) > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
  }
  int zerosLeft = 0;
  if (total < maxNumCoeff)
    zerosLeft = ReadCode(r, maxNumCoeff == 4 ? kTotalZerosChromaDc[total - 1] : kTotalZeros[total - 1]);
  std::vector<int> run(static_cast<size_t>(total), 0);
  for (int i = 0; i < total - 1; ++i) {
    // The last coefficient has no run_before code, and none is read once the zeros are used up.
    if (zerosLeft > 0) run[i] = ReadCode(r, kRunBefore[zerosLeft > 6 ? 6 : zerosLeft - 1]);
    zerosLeft -= run[i];
  }
  // Whatever zeros remain lie before the lowest-frequency coefficient.
  run[total - 1] = zerosLeft;
  int coeffNum = -1;
  // Places levels from the lowest frequency up: runs {0, 1, 1} give positions 1, 3 and 4.
  for (int i = total - 1; i >= 0; --i) {
    coeffNum += run[i] + 1;
    // A 15-coefficient block shares the 16-coefficient total_zeros lists, so a bad stream can
    // point past the end; at() then throws.
    coeff.at(static_cast<size_t>(coeffNum)) = level[i];
  }
  return coeff;
}

}  // namespace cavlc_reader

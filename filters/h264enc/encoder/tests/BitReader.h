// A small reader for the tests: strips emulation-prevention bytes from a NAL unit payload and
// reads bits and Exp-Golomb codes, written from H.264 7.4.1 and 9.1.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct BitReader {
  std::vector<uint8_t> rbsp;
  size_t pos = 0;  // in bits

  // `nal` is the unit without its start code.
  static std::vector<uint8_t> Unescape(const uint8_t* nal, size_t size) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      out.push_back(nal[i]);
      zeros = nal[i] == 0 ? zeros + 1 : 0;
    }
    return out;
  }
  BitReader(const uint8_t* nal, size_t size) : rbsp(Unescape(nal, size)) {}

  unsigned Bit() {
    if (pos >= rbsp.size() * 8) throw std::runtime_error("read past the end");
    const unsigned b = (rbsp[pos / 8] >> (7 - pos % 8)) & 1;
    ++pos;
    return b;
  }
  uint64_t Bits(int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 1) | Bit();
    return v;
  }
  // Reads the code if the next bits equal it; a string of '0'/'1'.
  bool Match(const std::string& code) {
    if (pos + code.size() > rbsp.size() * 8) return false;
    for (size_t k = 0; k < code.size(); ++k)
      if (((rbsp[(pos + k) / 8] >> (7 - (pos + k) % 8)) & 1) != static_cast<unsigned>(code[k] - '0')) return false;
    pos += code.size();
    return true;
  }
  uint64_t Ue() {
    int zeros = 0;
    while (Bit() == 0) ++zeros;
    return (uint64_t{1} << zeros) - 1 + Bits(zeros);
  }
  int64_t Se() {
    const uint64_t k = Ue();
    return (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  }
  // rbsp_trailing_bits: a one, then zeros to the end of the payload.
  bool TrailingBitsAtEnd() {
    if (Bit() != 1) return false;
    while (pos % 8)
      if (Bit() != 0) return false;
    return pos == rbsp.size() * 8;
  }
};

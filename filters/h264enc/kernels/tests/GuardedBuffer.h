// A block placed at the very end of its own heap allocation, so that AddressSanitizer reports any
// read or write past the last row a kernel was given.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

struct GuardedBlock {
  std::unique_ptr<uint8_t[]> storage;
  uint8_t* data = nullptr;
  int stride = 0;
  GuardedBlock(int width, int height, int stride_) : stride(stride_) {
    const size_t size = static_cast<size_t>((height - 1) * stride + width);
    storage.reset(new uint8_t[size]);
    std::memset(storage.get(), 0, size);
    data = storage.get();
  }
  uint8_t* Row(int y) { return data + y * stride; }
};

// Sample patterns: uniform noise, only the extremes 0/255, or a smooth field with small noise
// (which makes the deblocking and costs take their interesting branches).
inline uint8_t Sample(std::mt19937& rng, int pattern, int base) {
  switch (pattern) {
    case 0:
      return static_cast<uint8_t>(rng() & 255);
    case 1:
      return (rng() & 1) ? 255 : 0;
    default: {
      int v = base + static_cast<int>(rng() % 9) - 4;
      return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
}

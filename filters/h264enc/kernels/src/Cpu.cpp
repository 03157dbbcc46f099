// Capability detection through CPUID leaf 1, with the VESK_CPU override that lets tests and users
// force the portable members and compare.
#include <cpuid.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "h264kernels/KernelTable.h"

namespace marvolt {

void ReadCpuid(uint32_t leaf, uint32_t regs[4]) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(leaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
}

uint32_t CpuFlagsFromCpuid(uint32_t ecx, uint32_t edx) {
  uint32_t flags = 0;
  if (edx & (1u << 26)) flags |= CPU_FLAG_SSE2;
  if (ecx & (1u << 9)) flags |= CPU_FLAG_SSSE3;
  return flags;
}

uint32_t ApplyCpuOverride(uint32_t flags, const char* value) {
  if (value == nullptr) return flags;
  if (std::strcmp(value, "c") == 0) return 0;
  if (std::strcmp(value, "sse2") == 0) return flags & CPU_FLAG_SSE2;
  if (std::strcmp(value, "ssse3") == 0) return flags & (CPU_FLAG_SSE2 | CPU_FLAG_SSSE3);
  return flags;
}

void DetectCpu(uint32_t* flags) {
  uint32_t regs[4];
  ReadCpuid(1, regs);
  uint32_t cpu = CpuFlagsFromCpuid(regs[2], regs[3]);
  // The wide members also use SSSE3 and SSE2 instructions.
  if (__builtin_cpu_supports("avx2") && (cpu & CPU_FLAG_SSE2) && (cpu & CPU_FLAG_SSSE3)) cpu |= CPU_FLAG_AVX2;
  *flags = ApplyCpuOverride(cpu, std::getenv("VESK_CPU"));
}

std::string CpuLevelName(uint32_t flags) {
  std::string name;
  for (const auto& [flag, set] : {std::pair{CPU_FLAG_SSE2, "SSE2"}, {CPU_FLAG_SSSE3, "SSSE3"}, {CPU_FLAG_AVX2, "AVX2"}})
    if (flags & flag) name.append(name.empty() ? "" : " / ").append(set);
  return name.empty() ? "C only (no SSE2)" : name;
}

}  // namespace marvolt

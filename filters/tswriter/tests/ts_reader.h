// A small transport-stream reader for the tests: splits packets, checks the continuity counters,
// gathers PES packets per PID with their first packet's adaptation flags and PCRs, and reads the
// PAT and PMT. Every length is checked before it is read; a malformed stream sets `error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tswriter_test {

struct PesPacket {
  uint16_t pid = 0;
  size_t firstPacket = 0;  // index of its first TS packet
  bool randomAccess = false;
  int64_t pts = -1;
  int64_t dts = -1;
  uint8_t streamId = 0;
  size_t declaredLength = 0;
  std::vector<uint8_t> payload;  // PES payload (after the PES header)
};

struct PsiTable {
  size_t packetIndex = 0;
  uint16_t pid = 0;
  uint8_t tableId = 0;
  std::vector<uint8_t> section;  // whole section, CRC included
};

struct PcrSample {
  size_t packetIndex = 0;
  uint16_t pid = 0;
  int64_t pcr27MHz = 0;
};

struct TsReport {
  std::string error;  // empty when the stream is well formed
  size_t packetCount = 0;
  std::vector<PesPacket> pes;  // in order of their first packet
  std::vector<PsiTable> psi;
  std::vector<PcrSample> pcrs;
  std::map<uint16_t, uint8_t> streamTypes;  // from the PMT: elementary PID -> stream_type
  uint16_t pmtPid = 0;
  uint16_t pcrPid = 0x1FFF;
};

TsReport ReadTransportStream(const uint8_t* data, size_t size);
uint32_t ReferenceCrc32(const uint8_t* data, size_t size);  // bitwise, independent of the muxer's table

}  // namespace tswriter_test

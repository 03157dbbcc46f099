// The TS packet readers of the segment writers on any 188 bytes: every reader runs on the
// packet, and the PMT streams and payload offsets must stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tswriter/ts_packet_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly one packet, so that a read past its end is caught.
  for (size_t at = 0; at == 0 || at + tswriter::kTsPacketSize <= size; at += tswriter::kTsPacketSize) {
    std::vector<uint8_t> packet(tswriter::kTsPacketSize, 0xFF);
    for (size_t i = 0; i < tswriter::kTsPacketSize && at + i < size; ++i) packet[i] = data[at + i];
    const uint8_t* p = packet.data();
    const tswriter::TsPacketInfo info = tswriter::ParseTsHeader(p);
    if (info.pid > 0x1FFF) std::abort();
    if (tswriter::GetTsPayload(p) >= tswriter::kTsPacketSize) std::abort();
    if (tswriter::GetPesPayload(p) >= tswriter::kTsPacketSize) std::abort();
    tswriter::IsRandomAccessUnit(p);
    tswriter::HasRandomAccessIndicator(p);
    int64_t pcr = 0;
    bool discontinuity = false;
    tswriter::ReadPcr(p, &pcr, &discontinuity);
    if (tswriter::ReadPatPmtPid(p) > 0x1FFF) std::abort();
    for (const auto& [type, pid] : tswriter::ReadPmtStreams(p))
      if (pid > 0x1FFF) std::abort();
    if (size < tswriter::kTsPacketSize) break;
  }
  return 0;
}

// Readers of single 188-byte transport-stream packets (ISO/IEC 13818-1 2.4.3, 2.4.4): the header,
// the payload, the PES time stamp, the PAT's PMT PID, the PMT's streams, the PCR and the random
// access points. No state and no I/O; every field is checked to lie inside the packet before it
// is read, so any 188 bytes are safe to hand in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace tswriter {

constexpr size_t kTsPacketSize = 188;

struct TsPacketInfo {
  bool payloadUnitStart = false;
  uint32_t pid = 0;
  int64_t pts = 0;  // 90 kHz; 0 unless the packet starts a PES whose header carries a PTS
  bool hasPts = false;
};

// PTS difference a - b on the 33-bit clock, wrap-aware: the signed distance of at most half the
// clock's range.
int64_t PtsDiff(int64_t a, int64_t b);

// Offset of the payload inside the packet; 0 when it has none (adaptation field only, or an
// adaptation field that fills the packet).
size_t GetTsPayload(const uint8_t* packet);
// The 33-bit PTS of a PES header of `size` bytes (2.4.3.7); false when it carries none or is too
// short. The start-code prefix and stream id are not checked.
bool ReadPesPts(const uint8_t* pes, size_t size, int64_t* pts);
TsPacketInfo ParseTsHeader(const uint8_t* packet);
// Offset of the first elementary-stream byte of a PES starting in this packet; 0 when the packet
// starts no PES or its header does not end inside the packet.
size_t GetPesPayload(const uint8_t* packet);
// random_access_indicator of the adaptation field (2.4.3.5).
bool HasRandomAccessIndicator(const uint8_t* packet);
// program_clock_reference in 27 MHz ticks and the discontinuity_indicator; false without PCR.
bool ReadPcr(const uint8_t* packet, int64_t* pcr27MHz, bool* discontinuity);
// A PES start of H.264 video that begins a random access point: the adaptation field says so,
// the access unit delimiter admits I slices only (primary_pic_type 0), or the part of the access
// unit inside this packet holds an IDR slice or a sequence parameter set (nal_unit_type 5 or 7).
bool IsRandomAccessUnit(const uint8_t* packet);
// PMT PID of the first program entry of a PAT section in this packet; 0 when there is none.
uint32_t ReadPatPmtPid(const uint8_t* packet);
// stream_type -> elementary PID for every entry of the PMT section in this packet (the first PID
// of each type); entries that do not end inside the section are not read.
std::map<uint8_t, uint32_t> ReadPmtStreams(const uint8_t* packet);

}  // namespace tswriter

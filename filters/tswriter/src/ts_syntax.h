// Writers of the ISO/IEC 13818-1 syntax elements the muxer emits: TS packet header, adaptation
// field with PCR, PES header with PTS/DTS, and the PAT/PMT sections with their CRC-32. All
// write into caller memory; none does I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tswriter::ts {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr int64_t kPtsMask = (int64_t{1} << 33) - 1;

// CRC-32 of the MPEG-2 sections (polynomial 0x04C11DB7, initial all ones, no reflection,
// no final inversion), 2.4.4 and Annex A.
uint32_t Crc32Mpeg2(const uint8_t* data, size_t length);

// What the adaptation field of one packet carries besides stuffing (2.4.3.4).
struct AdaptationInfo {
  bool randomAccess = false;
  bool hasPcr = false;
  int64_t pcr27MHz = 0;  // program_clock_reference in 27 MHz ticks
};

// Bytes of adaptation field (length byte included) that `info` needs; 0 when none.
size_t AdaptationFieldSize(const AdaptationInfo& info);

// Builds one 188-byte packet: header, an adaptation field of `adaptationSize` bytes (0 for none,
// at least AdaptationFieldSize(info) otherwise; the rest is stuffing) and the payload bytes
// `head` then `body` that fill the remainder exactly. The caller sizes the pieces so that
// 4 + adaptationSize + headLength + bodyLength == 188, or passes no payload at all
// (adaptation-only packet, adaptationSize must then be 184).
void BuildPacket(uint8_t* out, uint16_t pid, bool payloadUnitStart, uint8_t continuityCounter,
                 const AdaptationInfo& info, size_t adaptationSize, const uint8_t* head, size_t headLength,
                 const uint8_t* body, size_t bodyLength);

// PES header (2.4.3.6) with data_alignment_indicator set; `dts` < 0 means PTS only. Returns its
// size (14 or 19 bytes); `out` must hold 19 bytes. PES_packet_length is 0 when the packet would
// exceed 65535 bytes, which 2.4.3.7 allows for video streams only (callers refuse the others).
constexpr size_t kMaxPesHeaderSize = 19;
size_t WritePesHeader(uint8_t* out, uint8_t streamId, size_t payloadLength, int64_t pts90kHz, int64_t dts90kHz);
bool PesLengthFits(size_t headerSize, size_t payloadLength);

// Program association section (2.4.4.3) with one program; returns the section size.
struct PatInfo {
  uint16_t transportStreamId = 0;
  uint16_t programNumber = 1;
  uint16_t pmtPid = 0x0010;
};
size_t WritePatSection(uint8_t* out, size_t capacity, const PatInfo& pat);

// Program map section (2.4.4.8); returns the section size, 0 when it does not fit.
struct PmtStream {
  uint8_t streamType = 0;
  uint16_t pid = 0;
};
size_t WritePmtSection(uint8_t* out, size_t capacity, uint16_t programNumber, uint16_t pcrPid, const PmtStream* streams,
                       size_t streamCount);

}  // namespace tswriter::ts

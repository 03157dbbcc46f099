#include "tswriter/ts_packet_reader.h"

namespace tswriter {

namespace {

// Offset of the PSI section of a packet (behind pointer_field), 0 when it does not start inside.
size_t SectionStart(const uint8_t* packet) {
  const size_t payload = GetTsPayload(packet);
  if (payload == 0 || (packet[1] & 0x40) == 0) return 0;
  const size_t section = payload + 1 + packet[payload];
  return section < kTsPacketSize ? section : 0;
}

// Bytes of the section inside the packet, from its start to the end of section_length (CRC
// included), or 0 when its 3-byte header does not fit.
size_t SectionEnd(const uint8_t* packet, size_t section) {
  if (section + 3 > kTsPacketSize) return 0;
  const size_t length = ((packet[section + 1] & 0x0F) << 8) | packet[section + 2];
  const size_t end = section + 3 + length;
  return end <= kTsPacketSize ? end : kTsPacketSize;
}

}  // namespace

int64_t PtsDiff(int64_t a, int64_t b) {
  constexpr int64_t kWrap = int64_t{1} << 33;
  int64_t d = (a - b) & (kWrap - 1);
  if (d >= kWrap / 2) d -= kWrap;
  return d;
}

size_t GetTsPayload(const uint8_t* packet) {
  const int control = (packet[3] >> 4) & 0x03;
  if (control == 2) return 0;
  if (control == 1) return 4;
  const size_t start = 5 + size_t{packet[4]};  // behind adaptation_field_length and the field
  return start < kTsPacketSize ? start : 0;
}

bool ReadPesPts(const uint8_t* pes, size_t size, int64_t* pts) {
  if (size < 14 || (pes[7] & 0x80) == 0) return false;  // PTS_DTS_flags 2 or 3
  *pts = (int64_t{pes[9] & 0x0E} << 29) | (int64_t{(pes[10] << 8) | pes[11]} >> 1) << 15 |
         (int64_t{(pes[12] << 8) | pes[13]} >> 1);
  return true;
}

TsPacketInfo ParseTsHeader(const uint8_t* packet) {
  TsPacketInfo info;
  info.payloadUnitStart = (packet[1] & 0x40) != 0;
  info.pid = ((packet[1] & 0x1Fu) << 8) | packet[2];
  if (info.payloadUnitStart) {
    const size_t payload = GetTsPayload(packet);
    int64_t pts = 0;
    if (payload != 0 && ReadPesPts(packet + payload, kTsPacketSize - payload, &pts)) {
      info.pts = pts;
      info.hasPts = true;
    }
  }
  return info;
}

size_t GetPesPayload(const uint8_t* packet) {
  if ((packet[1] & 0x40) == 0) return 0;
  const size_t pes = GetTsPayload(packet);
  if (pes == 0 || pes + 9 > kTsPacketSize) return 0;
  const uint8_t* h = packet + pes;
  // Fields in the order of 2.4.3.7, each present when its flag in byte 7 is set.
  size_t at = pes + 9;
  const uint8_t flags = h[7];
  if ((flags & 0xC0) == 0x80) at += 5;
  if ((flags & 0xC0) == 0xC0) at += 10;
  if (flags & 0x20) at += 6;  // ESCR
  if (flags & 0x10) at += 3;  // ES_rate
  if (flags & 0x08) at += 1;  // DSM_trick_mode
  if (flags & 0x04) at += 1;  // additional_copy_info
  if (flags & 0x02) at += 2;  // PES_CRC
  if (flags & 0x01) {         // PES_extension
    if (at >= kTsPacketSize) return 0;
    const uint8_t ext = packet[at++];
    if (ext & 0x80) at += 16;  // PES_private_data
    if (ext & 0x40) at += 1;   // pack_header_field
    if (ext & 0x20) at += 2;   // program_packet_sequence_counter
    if (ext & 0x10) at += 2;   // P-STD_buffer
    if (ext & 0x01) {          // PES_extension_flag_2
      if (at >= kTsPacketSize) return 0;
      at += 1 + (packet[at] & 0x7F);
    }
  }
  return at < kTsPacketSize ? at : 0;
}

bool HasRandomAccessIndicator(const uint8_t* packet) {
  const int control = (packet[3] >> 4) & 0x03;
  return (control & 0x02) != 0 && packet[4] > 0 && (packet[5] & 0x40) != 0;
}

bool ReadPcr(const uint8_t* packet, int64_t* pcr27MHz, bool* discontinuity) {
  const int control = (packet[3] >> 4) & 0x03;
  if ((control & 0x02) == 0 || packet[4] < 7 || (packet[5] & 0x10) == 0) return false;
  const uint8_t* p = packet + 6;
  const int64_t base =
      (int64_t{p[0]} << 25) | (int64_t{p[1]} << 17) | (int64_t{p[2]} << 9) | (int64_t{p[3]} << 1) | (p[4] >> 7);
  const int64_t extension = ((p[4] & 0x01) << 8) | p[5];
  *pcr27MHz = base * 300 + extension;
  if (discontinuity != nullptr) *discontinuity = (packet[5] & 0x80) != 0;
  return true;
}

bool IsRandomAccessUnit(const uint8_t* packet) {
  if (HasRandomAccessIndicator(packet)) return true;
  const size_t es = GetPesPayload(packet);
  if (es == 0) return false;
  // 00 00 00 01 09 with primary_pic_type 0 (ITU-T H.264 7.4.2.4) opens an I-only access unit.
  if (es + 5 < kTsPacketSize && (packet[es + 5] & 0xE0) == 0 && packet[es + 4] == 0x09) return true;
  for (size_t i = es; i + 3 < kTsPacketSize; ++i) {
    if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1) {
      const int type = packet[i + 3] & 0x1F;
      if (type == 5 || type == 7) return true;
    }
  }
  return false;
}

uint32_t ReadPatPmtPid(const uint8_t* packet) {
  const size_t section = SectionStart(packet);
  // The first program entry lies behind the 8-byte section header (2.4.4.3).
  if (section == 0 || section + 12 > SectionEnd(packet, section)) return 0;
  return ((packet[section + 10] & 0x1Fu) << 8) | packet[section + 11];
}

std::map<uint8_t, uint32_t> ReadPmtStreams(const uint8_t* packet) {
  std::map<uint8_t, uint32_t> streams;
  const size_t section = SectionStart(packet);
  if (section == 0) return streams;
  const size_t end = SectionEnd(packet, section);
  if (section + 12 > end || end < 4) return streams;
  const size_t infoLength = ((packet[section + 10] & 0x0F) << 8) | packet[section + 11];
  const size_t loopEnd = end - 4;  // the CRC closes the section
  size_t at = section + 12 + infoLength;
  // Each entry: stream_type, elementary_PID, ES_info_length, descriptors (2.4.4.8).
  while (at + 5 <= loopEnd) {
    const uint8_t type = packet[at];
    const uint32_t pid = ((packet[at + 1] & 0x1Fu) << 8) | packet[at + 2];
    const size_t esInfo = ((packet[at + 3] & 0x0F) << 8) | packet[at + 4];
    if (at + 5 + esInfo > loopEnd) break;
    streams.emplace(type, pid);
    at += 5 + esInfo;
  }
  return streams;
}

}  // namespace tswriter

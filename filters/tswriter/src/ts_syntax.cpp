/*
 * Serialises transport packets, PES headers and PAT/PMT sections byte by byte into the caller's
 * buffers, keeping no state between calls. A section is built in three steps: WriteSectionHeader
 * leaves the length blank, the PAT or PMT writer adds its body, and FinishSection patches the
 * length before it appends the CRC over everything in front. For a packet, the caller sizes the
 * adaptation field with AdaptationFieldSize as a minimum, and BuildPacket copies the ready-made
 * payload pieces behind it. Continuity counters and clock values come in as arguments, so their
 * order is the caller's to keep.
 */
#include "ts_syntax.h"

#include <array>
#include <cstring>

namespace tswriter::ts {

namespace {

// Each entry is the CRC register after its index has been shifted through eight bits, which lets
// Crc32Mpeg2 take a whole byte per step. Index 1 reaches the top bit after seven shifts and
// becomes 0x04C11DB7 on the eighth.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The 5-byte PTS/DTS field of 2.4.3.7: a 4-bit prefix, then the 33 bits in three groups, each
// followed by a marker bit.
void WriteTimestamp(uint8_t* out, uint8_t prefix, int64_t value) {
  // The mask makes the value wrap at 33 bits as the field does. With prefix 2, a value of 90000
  // (one second) gives the bytes 21 00 05 BF 21.
  const uint64_t v = static_cast<uint64_t>(value & kPtsMask);
  out[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
  out[1] = static_cast<uint8_t>(v >> 22);
  out[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
  out[3] = static_cast<uint8_t>(v >> 7);
  out[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

// Section header through last_section_number (2.4.4.3/2.4.4.8); the length is patched later.
size_t WriteSectionHeader(uint8_t* out, uint8_t tableId, uint16_t extension) {
  out[0] = tableId;
  out[1] = 0xB0;  // section_syntax_indicator, '0', reserved
  out[2] = 0;
  out[3] = static_cast<uint8_t>(extension >> 8);
  out[4] = static_cast<uint8_t>(extension);
  out[5] = 0xC1;  // reserved, version_number 0, current_next_indicator 1
  out[6] = 0;     // section_number
  out[7] = 0;     // last_section_number
  return 8;
}

// Patches section_length and appends the CRC; returns the whole section size.
size_t FinishSection(uint8_t* out, size_t bodyEnd) {
  // bodyEnd counts from table_id. A PAT body ending at 12 gets length 12 + 4 - 3 = 13 and a total
  // size of 16.
  const size_t sectionLength = bodyEnd + 4 - 3;  // bytes after the length field, CRC included
  out[1] = static_cast<uint8_t>(0xB0 | ((sectionLength >> 8) & 0x0F));
  out[2] = static_cast<uint8_t>(sectionLength);
  // The CRC covers the two length bytes, so they must be final by now.
  const uint32_t crc = Crc32Mpeg2(out, bodyEnd);
  out[bodyEnd] = static_cast<uint8_t>(crc >> 24);
  out[bodyEnd + 1] = static_cast<uint8_t>(crc >> 16);
  out[bodyEnd + 2] = static_cast<uint8_t>(crc >> 8);
  out[bodyEnd + 3] = static_cast<uint8_t>(crc);
  return bodyEnd + 4;
}

}  // namespace

uint32_t Crc32Mpeg2(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  // The register's top byte combined with the data byte selects the entry. Run over a section
  // including its stored CRC, the result is 0.
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

size_t AdaptationFieldSize(const AdaptationInfo& info) {
  if (!info.randomAccess && !info.hasPcr) return 0;
  // The length byte and the flags byte are needed for either item, and a PCR adds 6, so the result
  // is 0, 2 or 8.
  return 2 + (info.hasPcr ? 6 : 0);
}

void BuildPacket(uint8_t* out, uint16_t pid, bool payloadUnitStart, uint8_t continuityCounter,
                 const AdaptationInfo& info, size_t adaptationSize, const uint8_t* head, size_t headLength,
                 const uint8_t* body, size_t bodyLength) {
  const bool hasPayload = headLength + bodyLength > 0;
  // Bit 1 announces an adaptation field, bit 0 a payload.
  const uint8_t control = static_cast<uint8_t>((adaptationSize > 0 ? 2 : 0) | (hasPayload ? 1 : 0));
  out[0] = kSyncByte;
  out[1] = static_cast<uint8_t>((payloadUnitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  out[2] = static_cast<uint8_t>(pid);
  out[3] = static_cast<uint8_t>((control << 4) | (continuityCounter & 0x0F));
  uint8_t* p = out + 4;
  if (adaptationSize > 0) {
    // adaptation_field_length counts the bytes after itself (2.4.3.5); 0 is a lone stuffing byte.
    p[0] = static_cast<uint8_t>(adaptationSize - 1);
    // A field of size 1 is the length byte alone, with no room for flags. It fills a packet whose
    // payload is one byte short.
    if (adaptationSize > 1) {
      p[1] = static_cast<uint8_t>((info.randomAccess ? 0x40 : 0) | (info.hasPcr ? 0x10 : 0));
      size_t used = 2;
      if (info.hasPcr) {
        // The PCR is a 33-bit base in 90 kHz units plus a remainder of 0 to 299: 27000001 splits
        // into base 90000 and extension 1.
        const uint64_t base = static_cast<uint64_t>(info.pcr27MHz / 300) & static_cast<uint64_t>(kPtsMask);
        const uint64_t ext = static_cast<uint64_t>(info.pcr27MHz % 300);
        p[2] = static_cast<uint8_t>(base >> 25);
        p[3] = static_cast<uint8_t>(base >> 17);
        p[4] = static_cast<uint8_t>(base >> 9);
        p[5] = static_cast<uint8_t>(base >> 1);
        // This byte holds the lowest base bit, six reserved ones and the top bit of the 9-bit
        // extension.
        p[6] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
        p[7] = static_cast<uint8_t>(ext);
        used += 6;
      }
      std::memset(p + used, 0xFF, adaptationSize - used);
    }
    p += adaptationSize;
  }
  if (headLength > 0) std::memcpy(p, head, headLength);
  if (bodyLength > 0) std::memcpy(p + headLength, body, bodyLength);
}

// PES_packet_length leaves out the first 6 header bytes. The largest payload that fits is
// therefore 65527 bytes behind a 14-byte header and 65522 behind a 19-byte one.
bool PesLengthFits(size_t headerSize, size_t payloadLength) { return headerSize - 6 + payloadLength <= 0xFFFF; }

size_t WritePesHeader(uint8_t* out, uint8_t streamId, size_t payloadLength, int64_t pts90kHz, int64_t dts90kHz) {
  // A DTS equal to the PTS is left out, since a decoder then takes the PTS for both. This saves 5
  // bytes.
  const bool withDts = dts90kHz >= 0 && dts90kHz != pts90kHz;
  const size_t headerSize = withDts ? 19 : 14;
  out[0] = 0;
  out[1] = 0;
  out[2] = 1;
  out[3] = streamId;
  const size_t packetLength = PesLengthFits(headerSize, payloadLength) ? headerSize - 6 + payloadLength : 0;
  out[4] = static_cast<uint8_t>(packetLength >> 8);
  out[5] = static_cast<uint8_t>(packetLength);
  out[6] = 0x84;                   // '10', not scrambled, no priority, data_alignment_indicator, no copyright, copy
  out[7] = withDts ? 0xC0 : 0x80;  // PTS_DTS_flags
  out[8] = static_cast<uint8_t>(headerSize - 9);
  // The prefix has to agree with the flags in byte 7: 2 for a lone PTS, 3 for a PTS followed by a
  // DTS, which itself takes 1.
  WriteTimestamp(out + 9, withDts ? 3 : 2, pts90kHz);
  if (withDts) WriteTimestamp(out + 14, 1, dts90kHz);
  return headerSize;
}

size_t WritePatSection(uint8_t* out, size_t capacity, const PatInfo& pat) {
  // 8 bytes of header, 4 for the single program entry and 4 for the CRC.
  if (capacity < 16) return 0;
  size_t n = WriteSectionHeader(out, 0x00, pat.transportStreamId);
  out[n++] = static_cast<uint8_t>(pat.programNumber >> 8);
  out[n++] = static_cast<uint8_t>(pat.programNumber);
  out[n++] = static_cast<uint8_t>(0xE0 | ((pat.pmtPid >> 8) & 0x1F));
  out[n++] = static_cast<uint8_t>(pat.pmtPid);
  return FinishSection(out, n);
}

size_t WritePmtSection(uint8_t* out, size_t capacity, uint16_t programNumber, uint16_t pcrPid, const PmtStream* streams,
                       size_t streamCount) {
  // Header, PCR PID with program_info_length, and CRC take 16 bytes, and each stream adds 5: two
  // streams need 26.
  if (capacity < 16 + 5 * streamCount) return 0;
  size_t n = WriteSectionHeader(out, 0x02, programNumber);
  out[n++] = static_cast<uint8_t>(0xE0 | ((pcrPid >> 8) & 0x1F));
  out[n++] = static_cast<uint8_t>(pcrPid);
  out[n++] = 0xF0;  // reserved, program_info_length 0
  out[n++] = 0x00;
  for (size_t i = 0; i < streamCount; ++i) {
    out[n++] = streams[i].streamType;
    out[n++] = static_cast<uint8_t>(0xE0 | ((streams[i].pid >> 8) & 0x1F));
    out[n++] = static_cast<uint8_t>(streams[i].pid);
    out[n++] = 0xF0;  // reserved, ES_info_length 0
    out[n++] = 0x00;
  }
  return FinishSection(out, n);
}

}  // namespace tswriter::ts

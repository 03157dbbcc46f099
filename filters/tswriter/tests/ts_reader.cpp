/*
 * Parses a transport stream held in memory into a TsReport in one pass, stopping at the first
 * fault. The packet loop keeps one PidState per PID and sends payload either to the PSI branch,
 * which checks the CRC and learns the PMT's PID from the PAT, or to that PID's PES buffer.
 * FinishPes parses a buffer when the next PES starts on the same PID, or after the loop for the
 * last one. A PMT is therefore recognised only after a PAT, and after an error the report keeps
 * just what was completed before it.
 */
#include "ts_reader.h"

#include <algorithm>
#include <cstdio>

namespace tswriter_test {

namespace {

// Joins the 33 bits spread over five bytes as 3, 15 and 15, dropping the marker bit after each
// group. For 21 00 37 77 41: (27 << 15) + (119 << 7) + 32 = 900000, which is 10 s at 90 kHz.
int64_t ReadTimestamp(const uint8_t* p) {
  return (int64_t{p[0] & 0x0E} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] & 0xFE} << 14) | (int64_t{p[3]} << 7) |
         (p[4] >> 1);
}

std::string Where(size_t packet, const char* what) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "packet %zu: %s", packet, what);
  return buf;
}

struct PidState {
  int lastCc = -1;
  bool open = false;
  PesPacket current;
  std::vector<uint8_t> raw;  // PES bytes collected so far
};

// Splits a collected PES packet into header fields and payload.
bool FinishPes(PidState& s, TsReport& report) {
  // Nothing open counts as success, so the first PES on a PID and PIDs that carried only PSI pass.
  if (!s.open) return true;
  s.open = false;
  const std::vector<uint8_t>& r = s.raw;
  if (r.size() < 9 || r[0] != 0 || r[1] != 0 || r[2] != 1) return false;
  PesPacket p = s.current;
  p.streamId = r[3];
  p.declaredLength = (size_t{r[4]} << 8) | r[5];
  const size_t headerLength = r[8];
  if (r.size() < 9 + headerLength) return false;
  const uint8_t flags = r[7] >> 6;
  // The length test keeps the five timestamp bytes inside the optional header; without a timestamp
  // the field stays -1.
  if ((flags & 2) && headerLength >= 5) p.pts = ReadTimestamp(&r[9]);
  if (flags == 3 && headerLength >= 10) p.dts = ReadTimestamp(&r[14]);
  // The declared length counts the bytes after the first six; 0 leaves the length open, so any
  // size is accepted.
  if (p.declaredLength != 0 && p.declaredLength != r.size() - 6) return false;
  p.payload.assign(r.begin() + 9 + static_cast<long>(headerLength), r.end());
  report.pes.push_back(std::move(p));
  return true;
}

void ReadPmt(const std::vector<uint8_t>& s, TsReport& report) {
  if (s.size() < 16) return;
  report.pcrPid = static_cast<uint16_t>(((s[8] & 0x1F) << 8) | s[9]);
  const size_t infoLength = ((s[10] & 0x0F) << 8) | s[11];
  size_t pos = 12 + infoLength;
  // The last four bytes are the CRC, not a stream entry. The size check at the top keeps this
  // subtraction from wrapping.
  while (pos + 5 <= s.size() - 4) {
    const uint16_t pid = static_cast<uint16_t>(((s[pos + 1] & 0x1F) << 8) | s[pos + 2]);
    report.streamTypes[pid] = s[pos];
    pos += 5 + (((s[pos + 3] & 0x0F) << 8) | s[pos + 4]);
  }
}

}  // namespace

uint32_t ReferenceCrc32(const uint8_t* data, size_t size) {
  // Starts from all ones, takes the high bit first and has no final inversion, so running it over
  // a section including its stored CRC gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= uint32_t{data[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

TsReport ReadTransportStream(const uint8_t* data, size_t size) {
  TsReport report;
  if (size % 188 != 0) report.error = "size is not a multiple of 188";
  std::map<uint16_t, PidState> pids;
  for (size_t i = 0; (i + 1) * 188 <= size && report.error.empty(); ++i) {
    const uint8_t* p = data + i * 188;
    report.packetCount = i + 1;
    if (p[0] != 0x47) {
      report.error = Where(i, "no sync byte");
      break;
    }
    const bool start = (p[1] & 0x40) != 0;
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const int control = (p[3] >> 4) & 3;
    const int cc = p[3] & 0x0F;
    size_t pos = 4;
    bool randomAccess = false;
    if (control & 2) {
      const size_t afLength = p[4];
      // Without payload the field must fill the packet: 4 header bytes + 1 length byte + 183 =
      // 188.
      if (afLength > 183 || (control == 2 && afLength != 183)) {
        report.error = Where(i, "bad adaptation_field_length");
        break;
      }
      if (afLength > 0) {
        randomAccess = (p[5] & 0x40) != 0;
        if (p[5] & 0x10) {
          // One flags byte plus six PCR bytes need a length of at least 7.
          if (afLength < 7) {
            report.error = Where(i, "PCR flag in a short adaptation field");
            break;
          }
          const uint8_t* c = p + 6;
          const int64_t base =
              (int64_t{c[0]} << 25) | (int64_t{c[1]} << 17) | (int64_t{c[2]} << 9) | (int64_t{c[3]} << 1) | (c[4] >> 7);
          const int64_t ext = (int64_t{c[4] & 1} << 8) | c[5];
          report.pcrs.push_back({i, pid, base * 300 + ext});
        }
      }
      pos += 1 + afLength;
    }
    PidState& s = pids[pid];
    if (control & 1) {
      // -1 accepts any first counter; after that it must step by one modulo 16, so 15 is followed
      // by 0 and a repeated packet is an error.
      if (s.lastCc >= 0 && cc != ((s.lastCc + 1) & 0x0F)) {
        report.error = Where(i, "continuity counter jump");
        break;
      }
      s.lastCc = cc;
    } else if (s.lastCc >= 0 && cc != s.lastCc) {
      report.error = Where(i, "counter changed on a packet without payload");
      break;
    }
    if (!(control & 1)) continue;
    const uint8_t* payload = p + pos;
    const size_t payloadLength = 188 - pos;
    if (pid == 0 || (report.pmtPid != 0 && pid == report.pmtPid)) {
      // A section must begin in each PSI packet and, by the length check below, end in it;
      // payload[0] is the number of bytes to skip before it.
      if (!start || payloadLength < 1 || payload[0] + 1u > payloadLength) {
        report.error = Where(i, "PSI without a section start");
        break;
      }
      const uint8_t* section = payload + 1 + payload[0];
      const size_t room = payloadLength - 1 - payload[0];
      if (room < 3) {
        report.error = Where(i, "short PSI");
        break;
      }
      const size_t length = 3 + (((section[1] & 0x0F) << 8) | section[2]);
      if (length > room || length < 12) {
        report.error = Where(i, "PSI section longer than its packet");
        break;
      }
      PsiTable t{i, pid, section[0], std::vector<uint8_t>(section, section + length)};
      if (ReferenceCrc32(section, length) != 0) {
        report.error = Where(i, "PSI CRC mismatch");
        break;
      }
      // Takes the PID from the first program entry; 16 bytes are 8 of header, 4 of entry and 4 of
      // CRC.
      if (pid == 0 && length >= 16) report.pmtPid = static_cast<uint16_t>(((section[10] & 0x1F) << 8) | section[11]);
      if (pid != 0) ReadPmt(t.section, report);
      report.psi.push_back(std::move(t));
      continue;
    }
    if (start) {
      if (!FinishPes(s, report)) {
        report.error = Where(i, "malformed PES before this packet");
        break;
      }
      s.open = true;
      s.current = PesPacket{};
      s.current.pid = pid;
      s.current.firstPacket = i;
      s.current.randomAccess = randomAccess;
      s.raw.clear();
    }
    // Payload seen before the PID's first PES start is dropped.
    if (s.open) s.raw.insert(s.raw.end(), payload, payload + payloadLength);
  }
  for (auto& [pid, s] : pids)
    if (report.error.empty() && !FinishPes(s, report)) report.error = "malformed last PES";
  // PES packets in order of their first packet, whatever PID closed them.
  std::vector<PesPacket>& pes = report.pes;
  // Packets are appended when they close: a PES begun at packet 2 and closed at 9 lands after one
  // begun at 5 and closed at 7.
  std::stable_sort(pes.begin(), pes.end(),
                   [](const PesPacket& a, const PesPacket& b) { return a.firstPacket < b.firstPacket; });
  return report;
}

}  // namespace tswriter_test

// The per-track PES chunk writer and the PSI table writers behind the kit muxer.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "tswriter/umc.h"
#include "ts_syntax.h"

namespace tswriter {

// One queued access unit. Its buffer is one the track lent out: it keeps the track's input size
// (so that it can be lent again without clearing) and `size` bytes of it are used.
struct AccessUnit {
  std::vector<uint8_t> bytes;
  size_t size = 0;
  double pts = 0.0;
  double dts = -1.0;
  bool randomAccess = false;
};

// Seconds to 90 kHz and 27 MHz clock ticks, rounded to the nearest tick.
int64_t To90kHz(double seconds);
int64_t To27MHz(double seconds);

// Emits one 188-byte packet to the data writer; a short write is a failure.
UMC::Status EmitPacket(UMC::DataWriter* writer, const uint8_t* packet);

class PesChunkWriter {
 public:
  PesChunkWriter(uint16_t pid, uint8_t streamId, uint8_t streamType, bool isVideo, size_t inputSize, size_t maxUnits);

  uint16_t Pid() const { return m_pid; }
  uint8_t StreamType() const { return m_streamType; }

  UMC::Status Lock(UMC::MediaData* data);
  UMC::Status Unlock(const UMC::MediaData* data);
  bool Ready() const { return !m_units.empty(); }
  // Decoding time of the next chunk (its presentation time when it has no DTS).
  double NextOutputTime() const;

  void SetScr(double scr) { m_scr = scr; }
  // Writes the next access unit as one PES packet; `withPcr` puts the SCR into the first
  // packet's adaptation field as PCR.
  UMC::Status WriteChunk(UMC::DataWriter* writer, bool withPcr);
  // An adaptation-only packet carrying the SCR as PCR (2.4.3.5: no payload, counter unchanged).
  UMC::Status WritePcrOnly(UMC::DataWriter* writer);

 private:
  uint16_t m_pid;
  uint8_t m_streamId;
  uint8_t m_streamType;
  bool m_isVideo;
  size_t m_maxUnits;
  uint8_t m_continuity = 0x0F;  // the first payload packet carries 0
  double m_scr = 0.0;
  size_t m_inputSize;
  std::vector<uint8_t> m_input;  // the buffer lent by Lock; queued as it is by Unlock, not copied
  std::deque<AccessUnit> m_units;
  std::vector<std::vector<uint8_t>> m_spare;  // written buffers, lent again
};

// Writes one PSI section (PAT or a PMT) into one packet of its PID.
class PsiWriter {
 public:
  PsiWriter(uint16_t pid, std::vector<uint8_t> section) : m_pid(pid), m_section(std::move(section)) {}
  void SetScr(double scr) { m_scr = scr; }
  double Scr() const { return m_scr; }
  UMC::Status Write(UMC::DataWriter* writer);

 private:
  uint16_t m_pid;
  std::vector<uint8_t> m_section;
  uint8_t m_continuity = 0x0F;
  double m_scr = 0.0;
};

}  // namespace tswriter

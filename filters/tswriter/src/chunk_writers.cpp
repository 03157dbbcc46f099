/*
 * Queues the timed access units of a track and cuts them into 188-byte transport packets, and
 * wraps a PSI section in a packet of its own. A caller fills the buffer from Lock and hands it
 * back through Unlock; WriteChunk later takes the oldest unit and sends its PES header and payload
 * as one run of bytes. Buffers circle from m_input to m_units to m_spare and back, so a new one is
 * allocated only while none is spare. SetScr has to come before a write that carries a PCR, since
 * m_scr is read at that moment.
 */
#include "chunk_writers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tswriter {

int64_t To90kHz(double seconds) { return std::llround(seconds * 90000.0); }
int64_t To27MHz(double seconds) { return std::llround(seconds * 27000000.0); }

// PutData takes the length by reference, so the count left there is compared with the packet size
// even when the status is OK.
UMC::Status EmitPacket(UMC::DataWriter* writer, const uint8_t* packet) {
  int32_t length = static_cast<int32_t>(ts::kPacketSize);
  const UMC::Status status = writer->PutData(packet, length);
  if (status != UMC::UMC_OK) return status;
  return length == static_cast<int32_t>(ts::kPacketSize) ? UMC::UMC_OK : UMC::UMC_ERR_FAILED;
}

PesChunkWriter::PesChunkWriter(uint16_t pid, uint8_t streamId, uint8_t streamType, bool isVideo, size_t inputSize,
                               size_t maxUnits)
    : m_pid(pid),
      m_streamId(streamId),
      m_streamType(streamType),
      m_isVideo(isVideo),
      m_maxUnits(maxUnits),
      m_inputSize(inputSize) {}

// A second Lock without an Unlock lends the same buffer again, because m_input is replaced only
// when it is empty.
UMC::Status PesChunkWriter::Lock(UMC::MediaData* data) {
  if (m_units.size() >= m_maxUnits) return UMC::UMC_ERR_NOT_ENOUGH_BUFFER;
  if (m_input.empty()) {
    if (!m_spare.empty()) {
      m_input = std::move(m_spare.back());
      m_spare.pop_back();
    } else {
      m_input.resize(m_inputSize);
    }
  }
  data->SetBufferPointer(m_input.data(), m_input.size());
  return UMC::UMC_OK;
}

UMC::Status PesChunkWriter::Unlock(const UMC::MediaData* data) {
  const size_t size = data->GetDataSize();
  if (m_units.size() >= m_maxUnits || size > m_inputSize) return UMC::UMC_ERR_NOT_ENOUGH_BUFFER;
  if (size > 0 && data->GetBufferPointer() == nullptr) return UMC::UMC_ERR_NULL_PTR;
  // A time stamp before zero would wrap the 33-bit clock into the far future; refuse it.
  const double pts = data->GetPts();
  // A negative DTS passes, since it stands for "none"; NextOutputTime and WriteChunk then go by
  // the PTS alone.
  if (!std::isfinite(pts) || pts < 0.0 || !std::isfinite(data->GetDts())) return UMC::UMC_ERR_INVALID_PARAMS;
  // Only video PES packets may leave PES_packet_length unbounded (2.4.3.7).
  if (!m_isVideo && !ts::PesLengthFits(ts::kMaxPesHeaderSize, size)) return UMC::UMC_ERR_INVALID_PARAMS;
  AccessUnit unit;
  if (!m_input.empty() && data->GetBufferPointer() == m_input.data()) {
    unit.bytes = std::move(m_input);  // the lent buffer itself joins the queue
    m_input.clear();
  } else {
    // Bytes from elsewhere are copied into a buffer of the track.
    if (!m_spare.empty()) {
      unit.bytes = std::move(m_spare.back());
      m_spare.pop_back();
    } else {
      // Sized to m_inputSize rather than to the data, because this buffer later reaches m_spare
      // and Lock lends a spare at the size it has.
      unit.bytes.resize(m_inputSize);
    }
    if (size > 0) std::memcpy(unit.bytes.data(), data->GetBufferPointer(), size);
  }
  unit.size = size;
  unit.pts = pts;
  unit.dts = data->GetDts();
  unit.randomAccess = data->IsRandomAccess();
  m_units.push_back(std::move(unit));
  return UMC::UMC_OK;
}

// Needs a queued unit, so Ready() must hold first: front() of an empty deque is undefined.
double PesChunkWriter::NextOutputTime() const {
  const AccessUnit& unit = m_units.front();
  return unit.dts >= 0.0 ? unit.dts : unit.pts;
}

UMC::Status PesChunkWriter::WriteChunk(UMC::DataWriter* writer, bool withPcr) {
  if (m_units.empty()) return UMC::UMC_ERR_NOT_ENOUGH_DATA;
  AccessUnit unit = std::move(m_units.front());
  m_units.pop_front();
  uint8_t header[ts::kMaxPesHeaderSize];
  const size_t headerSize =
      ts::WritePesHeader(header, m_streamId, unit.size, To90kHz(unit.pts), unit.dts >= 0.0 ? To90kHz(unit.dts) : -1);
  const uint8_t* head = header;
  size_t headLeft = headerSize;
  const uint8_t* body = unit.bytes.data();
  size_t bodyLeft = unit.size;
  uint8_t packet[ts::kPacketSize];
  UMC::Status status = UMC::UMC_OK;
  for (bool first = true; status == UMC::UMC_OK && (first || headLeft + bodyLeft > 0); first = false) {
    ts::AdaptationInfo info;
    if (first) {
      info.randomAccess = unit.randomAccess;
      info.hasPcr = withPcr;
      info.pcr27MHz = To27MHz(m_scr);
    }
    // 184 bytes follow the 4-byte packet header. With 214 bytes left and no adaptation field, a
    // packet takes 184; the next finds 30 left, so its field grows to 154 bytes and `take` becomes
    // 30.
    size_t adaptation = ts::AdaptationFieldSize(info);
    const size_t remaining = headLeft + bodyLeft;
    // The last packet is filled up by stuffing in its adaptation field (2.4.3.5).
    if (remaining < ts::kPacketSize - 4 - adaptation) adaptation = ts::kPacketSize - 4 - remaining;
    const size_t take = ts::kPacketSize - 4 - adaptation;
    const size_t fromHead = std::min(headLeft, take);
    const size_t fromBody = take - fromHead;
    m_continuity = static_cast<uint8_t>((m_continuity + 1) & 0x0F);
    ts::BuildPacket(packet, m_pid, first, m_continuity, info, adaptation, head, fromHead, body, fromBody);
    head += fromHead;
    headLeft -= fromHead;
    body += fromBody;
    bodyLeft -= fromBody;
    status = EmitPacket(writer, packet);
  }
  m_spare.push_back(std::move(unit.bytes));
  return status;
}

UMC::Status PesChunkWriter::WritePcrOnly(UMC::DataWriter* writer) {
  ts::AdaptationInfo info;
  info.hasPcr = true;
  info.pcr27MHz = To27MHz(m_scr);
  uint8_t packet[ts::kPacketSize];
  // The adaptation field is given all 184 bytes, which leaves no room for payload and fits the
  // null pointers.
  ts::BuildPacket(packet, m_pid, false, m_continuity, info, ts::kPacketSize - 4, nullptr, 0, nullptr, 0);
  return EmitPacket(writer, packet);
}

UMC::Status PsiWriter::Write(UMC::DataWriter* writer) {
  // pointer_field 0, the section, then 0xFF stuffing to the end of the packet (2.4.4.1).
  uint8_t payload[ts::kPacketSize - 4];
  // Stuffing is laid down first and overwritten from the front: a section of 100 bytes leaves 83
  // bytes of 0xFF.
  std::memset(payload, 0xFF, sizeof payload);
  payload[0] = 0;
  std::memcpy(payload + 1, m_section.data(), m_section.size());
  m_continuity = static_cast<uint8_t>((m_continuity + 1) & 0x0F);
  uint8_t packet[ts::kPacketSize];
  ts::BuildPacket(packet, m_pid, true, m_continuity, ts::AdaptationInfo{}, 0, payload, sizeof payload, nullptr, 0);
  return EmitPacket(writer, packet);
}

}  // namespace tswriter

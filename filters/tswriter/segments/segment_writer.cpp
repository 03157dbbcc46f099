/*
 * Turns the muxer's output into segment files. PutData gathers 188-byte packets and hands them to
 * the virtual WriteTsPacket; TakePsi keeps the first PAT and PMT and drops the repeats, and the
 * other packets go towards m_segment. Once enough PTS time has passed, PublishSegment measures the
 * length, and CommitAndList renames the file, lists it and opens the next one. The AVC writer puts
 * a queue of GOP records in between and releases them at random access points. Init must succeed
 * first; Close and Reset drain through PublishRest, and an error kept in m_failure stops further
 * publishing.
 */
#include "segment_writer.h"

#include <sys/stat.h>

#include <cstring>

#include "dshow/sync.h"
#include "tswriter/ts_packet_reader.h"
#include "vxl/text/Utf.h"

namespace {

constexpr int32_t kNoKeyStream = 28;
constexpr int32_t kH264StreamType = 27;
constexpr int64_t kHalfSecond = 45000;  // 90 kHz
constexpr size_t kTs = 188;

bool IsFolder(const std::u16string& path) {
  struct stat st {};
  return ::stat(vxl::text::Utf16ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A PTS that does not lie after the start counts as length 0; 945000 ticks give 10.5 s.
double Seconds(int64_t ticks) { return ticks > 0 ? static_cast<double>(ticks) / 90000.0 : 0.0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// CSegmentWriter

CSegmentWriter::~CSegmentWriter() { CSegmentWriter::Close(); }

UMC::Status CSegmentWriter::Init(UMC::DataWriterParams* params) {
  auto* p = UMC::DynamicCast<SegmentWriterParams>(params);
  if (p == nullptr || p->duration == 0) return UMC::UMC_ERR_INVALID_PARAMS;
  if (!IsFolder(p->directory)) return UMC::UMC_ERR_OPEN_FAILED;
  std::u16string folder = p->directory;
  if (folder.empty() || folder.back() != u'/') folder += u'/';
  // Held in a local because its constructors and SetFolder below can raise; m_initialized is set
  // last, so a first Init that raises leaves a writer that still refuses packets.
  std::unique_ptr<CSegmentIndexWriter> index;
  if (!p->indexFileName.empty()) {
    const std::u16string path = folder + p->indexFileName;
    // The target duration bounds every rounded segment length (RFC 8216 4.3.3.1): a segment is
    // cut at the first random access point more than half a second past the duration, so its
    // length stays below duration + 1.5 s and rounds to at most duration + 1.
    if (p->maxItemCount > 0)
      index = std::make_unique<CSegmentIndexWriter>(path, p->maxItemCount, p->duration + 1);
    else
      index = std::make_unique<CPcOrbeluneSegmentIndexWriter>(path, p->host, p->port);
  }
  m_segment.SetFolder(folder);
  m_params = *p;
  m_partialLength = 0;
  m_segmentStart = 0;
  m_lastPts = 0;
  m_pmtPid = 0;
  m_keyPid = 0;
  // Widened before the multiplication: in 32 bits a duration above 47721 s would overflow. 10 s
  // become 900000 ticks.
  m_segmentDuration = uint64_t{p->duration} * 90000u;
  m_pIndexWriter = std::move(index);
  m_beginPending = true;
  m_firstPtsPending = true;
  m_failure = S_OK;
  m_initialized = true;
  return UMC::UMC_OK;
}

void CSegmentWriter::Fail(HRESULT hr) {
  // A success code passed in is stored as E_FAIL, so that a reported failure cannot read as S_OK.
  if (SUCCEEDED(m_failure)) m_failure = FAILED(hr) ? hr : E_FAIL;
}

UMC::Status CSegmentWriter::PutData(const void* data, int32_t& length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Every byte offered is taken (kept for the packet being assembled).
  const int32_t offered = length;
  if (offered < 0 || (bytes == nullptr && offered > 0)) return UMC::UMC_ERR_NULL_PTR;
  // A whole packet with nothing pending skips the copy into m_partial.
  if (offered == static_cast<int32_t>(kTs) && m_partialLength == 0) return WriteTsPacket(bytes);
  // Fragments of one packet: the muxer's pieces add up to 188 bytes.
  if (m_partialLength + offered > static_cast<int32_t>(kTs)) {
    // With 100 bytes pending, 88 more complete a packet, but 100 more would make 200: the pending
    // bytes are dropped, so the next call starts a new packet.
    m_partialLength = 0;
    return UMC::UMC_ERR_INVALID_STREAM;
  }
  std::memcpy(m_partial + m_partialLength, bytes, static_cast<size_t>(offered));
  m_partialLength += offered;
  if (m_partialLength < static_cast<int32_t>(kTs)) return UMC::UMC_OK;
  // Cleared before the write, so that a failing packet does not leave a full buffer behind for the
  // next call.
  m_partialLength = 0;
  return WriteTsPacket(m_partial);
}

bool CSegmentWriter::TakePsi(const uint8_t* packet, uint32_t pid, int32_t keyType, UMC::Status* status) {
  *status = UMC::UMC_OK;
  if (pid == 0) {
    if (!m_segment.m_patStored) {
      std::memcpy(m_segment.m_pat, packet, kTs);
      m_segment.m_patStored = true;
      m_pmtPid = tswriter::ReadPatPmtPid(packet);
    }
    return true;
  }
  // m_pmtPid is 0 until a PAT has been read; up to then no packet is recognised as a PMT.
  if (m_pmtPid == 0 || pid != m_pmtPid) return false;
  if (!m_segment.m_pmtStored) {
    std::memcpy(m_segment.m_pmt, packet, kTs);
    m_segment.m_pmtStored = true;
    if (keyType != kNoKeyStream) {
      const auto streams = tswriter::ReadPmtStreams(packet);
      const auto it = streams.find(static_cast<uint8_t>(keyType));
      // Without the key type in the PMT, m_keyPid keeps the 0 from Init. No media packet matches
      // it, because PID 0 was consumed above, so no cut point is found.
      if (it == streams.end()) {
        *status = UMC::UMC_ERR_INVALID_STREAM;
      } else {
        m_keyPid = it->second;
      }
    }
  }
  return true;
}

UMC::Status CSegmentWriter::WriteTsPacket(const uint8_t* packet) {
  if (!m_initialized) return UMC::UMC_ERR_NOT_INITIALIZED;
  const tswriter::TsPacketInfo info = tswriter::ParseTsHeader(packet);
  UMC::Status status;
  if (TakePsi(packet, info.pid, m_params.keyStreamType, &status)) return status;
  // The file is opened by the first packet that is not PSI, because Reset writes the stored PAT
  // and PMT at its head. A failed open is recorded here and makes WritePackets below fail.
  if (m_beginPending) {
    const int32_t begun = m_segment.Reset();
    if (begun < 0) Fail(begun);
  }
  if (info.payloadUnitStart && info.hasPts && (info.pid == m_keyPid || m_params.keyStreamType == kNoKeyStream)) {
    m_lastPts = info.pts;
    if (m_firstPtsPending) {
      m_segmentStart = info.pts;
      m_firstPtsPending = false;
    }
    // The first PTS gives 0 and cannot cut, since the duration is not 0. With 10 s, a PES start
    // 900000 ticks after the start publishes, and this packet is then written below as the first
    // of the next segment.
    const int64_t elapsed = tswriter::PtsDiff(m_lastPts, m_segmentStart);
    if (elapsed >= static_cast<int64_t>(m_segmentDuration)) {
      const HRESULT hr = PublishSegment();
      if (FAILED(hr)) return UMC::UMC_ERR_FAILED;
    }
  }
  if (!m_segment.WritePackets(packet, 1)) {
    Fail(m_segment.WriteError());
    return UMC::UMC_ERR_FAILED;
  }
  // Cleared only after a successful write, so a segment that could not be opened is tried again
  // with the next packet.
  m_beginPending = false;
  return UMC::UMC_OK;
}

HRESULT CSegmentWriter::CommitAndList(double seconds) {
  // A segment that lost packets is not published as if it were whole.
  if (FAILED(m_failure)) return m_failure;
  std::u16string path;
  // Rename, then list, then reopen: the playlist does not name a file before it is in place, and
  // the next packet finds an open segment.
  HRESULT hr = m_segment.Commit(&path);
  if (FAILED(hr)) {
    Fail(hr);
    return hr;
  }
  if (m_pIndexWriter) {
    hr = m_pIndexWriter->AddEntry(path, seconds);
    if (FAILED(hr)) {
      DbgLog((LOG_ERROR, 1, "[ERROR] playlist update failed: 0x%08x", static_cast<unsigned>(hr)));
      Fail(hr);
      // The segment is published; the next playlist write lists it.
      const int32_t begun = m_segment.Reset();
      return begun < 0 ? begun : hr;
    }
  }
  m_anyListed = true;
  const int32_t begun = m_segment.Reset();
  if (begun < 0) Fail(begun);
  return begun < 0 ? begun : S_OK;
}

HRESULT CSegmentWriter::PublishSegment() {
  const double seconds = Seconds(tswriter::PtsDiff(m_lastPts, m_segmentStart));
  const HRESULT hr = CommitAndList(seconds);
  // The next length is measured from where this one ended, so the listed lengths join without a
  // gap.
  if (SUCCEEDED(hr)) m_segmentStart = m_lastPts;
  return hr;
}

void CSegmentWriter::PublishRest() {
  // May itself publish a segment and move m_segmentStart, so the length below has to be computed
  // after it.
  FlushHeld();
  // A segment of PAT and PMT alone holds no media: it is neither published nor listed.
  if (m_segment.GetSize() == 0) return;
  const HRESULT hr = CommitAndList(Seconds(tswriter::PtsDiff(m_lastPts, m_segmentStart)));
  if (FAILED(hr)) DbgLog((LOG_ERROR, 1, "[ERROR] last segment not published: 0x%08x", static_cast<unsigned>(hr)));
  m_segmentStart = m_lastPts;
}

UMC::Status CSegmentWriter::Close() {
  // A repeated call ends here, which lets the destructors call Close after an explicit one.
  if (!m_initialized) return UMC::UMC_OK;
  PublishRest();
  if (m_pIndexWriter && SUCCEEDED(m_failure)) {
    const HRESULT ended = m_pIndexWriter->EndList();
    if (FAILED(ended)) Fail(ended);
  }
  m_pIndexWriter.reset();
  m_initialized = false;
  return SUCCEEDED(m_failure) ? UMC::UMC_OK : UMC::UMC_ERR_FAILED;
}

UMC::Status CSegmentWriter::Reset() {
  if (!m_initialized) return UMC::UMC_OK;
  PublishRest();
  if (m_pIndexWriter && m_anyListed) m_pIndexWriter->AddDiscontinuity();
  m_partialLength = 0;
  // These flags make the next packet begin a segment and a coming PTS the new time base, as times
  // after a seek need not continue from m_lastPts.
  m_beginPending = true;
  m_firstPtsPending = true;
  return UMC::UMC_OK;
}

// ---------------------------------------------------------------------------------------------
// CAvcSegmentWriter

CAvcSegmentWriter::CAvcSegmentWriter() : m_packetPool(kTs, 32) {}

CAvcSegmentWriter::~CAvcSegmentWriter() {
  // Must run here: from the base destructor FlushHeld would no longer reach this class, and the
  // held GOPs would not be written.
  CAvcSegmentWriter::Close();
  for (GopRecord& record : m_gops)
    for (uint8_t* block : record.packets) m_packetPool.free(block);
}

UMC::Status CAvcSegmentWriter::WriteTsPacket(const uint8_t* packet) {
  if (!m_initialized) return UMC::UMC_ERR_NOT_INITIALIZED;
  const tswriter::TsPacketInfo info = tswriter::ParseTsHeader(packet);
  UMC::Status status;
  if (TakePsi(packet, info.pid, kH264StreamType, &status)) return status;
  auto* block = static_cast<uint8_t*>(m_packetPool.malloc());
  if (block == nullptr) return UMC::UMC_ERR_ALLOC;
  // Copied because the packet is held beyond this call, while PutData reuses m_partial for the
  // next one.
  std::memcpy(block, packet, kTs);
  if (m_beginPending) {
    const int32_t begun = m_segment.Reset();
    if (begun < 0) Fail(begun);
    // The back() calls below need a record; FlushHeld has emptied the queue before a restart.
    m_gops.emplace_back();
    m_beginPending = false;
    m_startPending = true;
  }
  const bool timedStart = info.payloadUnitStart && info.hasPts;
  if (timedStart) m_lastPts = info.pts;
  // A PTS of any stream starts the clock; m_firstPtsPending waits for the first random access
  // point in this class.
  if (m_startPending && timedStart) {
    m_segmentStart = m_lastPts;
    m_startPending = false;
  }
  HRESULT published = S_OK;
  if (timedStart && m_keyPid != 0 && info.pid == m_keyPid) {
    if (tswriter::IsRandomAccessUnit(packet)) {
      const int64_t elapsed = tswriter::PtsDiff(m_lastPts, m_segmentStart);
      // The arriving GOP has no record yet, so PublishSegment holds back the one that just ended.
      // With 10 s segments and 2 s GOPs, 900000 ticks do not exceed 945000 but 1080000 do: of the
      // records starting at 0, 2, 4, 6, 8 and 10 s, the first five are published.
      if (elapsed > static_cast<int64_t>(m_segmentDuration) + kHalfSecond) published = PublishSegment();
      // The first random access point continues the record the first packet opened.
      if (!m_firstPtsPending) m_gops.emplace_back();
      m_firstPtsPending = false;
    }
    // Set after the new record is added, so a random access point's PTS counts for the GOP it
    // opens.
    m_gops.back().pts = m_lastPts;
  }
  m_gops.back().packets.push_back(block);
  // The packet is kept either way; a failed publish is the muxer's error.
  return SUCCEEDED(published) ? UMC::UMC_OK : UMC::UMC_ERR_FAILED;
}

// The blocks return to the pool even when the write fails, and the list is cleared so that none is
// freed twice.
void CAvcSegmentWriter::WriteRecord(GopRecord& record) {
  m_staging.resize(record.packets.size() * kTs);
  uint8_t* at = m_staging.data();
  for (uint8_t* block : record.packets) {
    std::memcpy(at, block, kTs);
    at += kTs;
    m_packetPool.free(block);
  }
  if (!m_segment.WritePackets(m_staging.data(), record.packets.size())) {
    DbgLog((LOG_ERROR, 1, "[ERROR] segment write failed"));
    Fail(m_segment.WriteError());
  }
  record.packets.clear();
}

HRESULT CAvcSegmentWriter::PublishSegment() {
  const int64_t start = m_segmentStart;
  int64_t length = 0;
  while (m_gops.size() > 1) {
    GopRecord& oldest = m_gops.front();
    WriteRecord(oldest);
    // Moves to the last key-stream PTS of each record written; `start` keeps the old value for the
    // length. Five 2 s GOPs at 25 frames per second, without reordering, end at 9.96 s, and the
    // next segment is measured from there.
    m_segmentStart = oldest.pts;
    length = tswriter::PtsDiff(oldest.pts, start);
    m_gops.pop_front();
  }
  if (m_segment.GetSize() == 0) return S_OK;  // one GOP held: nothing to publish yet
  return CommitAndList(Seconds(length));
}

void CAvcSegmentWriter::FlushHeld() {
  // The end of the stream stands for the next random access point: held GOPs longer than a
  // segment together are cut as one would have cut them, so no segment outgrows the target.
  if (m_gops.size() > 1 &&
      tswriter::PtsDiff(m_lastPts, m_segmentStart) > static_cast<int64_t>(m_segmentDuration) + kHalfSecond) {
    // Leaves one record, which the loop below writes into the reopened segment for PublishRest to
    // commit. After a failure the loop still returns the blocks.
    const HRESULT hr = PublishSegment();
    if (FAILED(hr)) DbgLog((LOG_ERROR, 1, "[ERROR] segment not published: 0x%08x", static_cast<unsigned>(hr)));
  }
  for (GopRecord& record : m_gops) WriteRecord(record);
  m_gops.clear();
}

UMC::Status CAvcSegmentWriter::Close() { return CSegmentWriter::Close(); }

#include "vod_segment_writer.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>

#include "dshow/sync.h"
#include "mux_tracks.h"
#include "tovalen_filter.h"
#include "segment_writer.h"
#include "tswriter/ts_packet_reader.h"
#include "vxl/text/Utf.h"

namespace {

constexpr int64_t kTicksPerSecond = 90000;
constexpr int32_t kAudioKeyStream = 28;  // no video: the audio stream cuts
constexpr int32_t kAvcKeyStream = 27;
constexpr uint8_t kAacStreamType = 0x0F;
constexpr HRESULT kWaitTimeout = MakeHresult(0x80070102u);     // HRESULT of WAIT_TIMEOUT
constexpr HRESULT kErrorDirectory = MakeHresult(0x8007010Bu);  // HRESULT of ERROR_DIRECTORY
constexpr DWORD kIndexWaitMs = 10000;
constexpr int64_t kUnitsPerSecond100ns = 10000000;

double TickSeconds(int64_t ticks) { return static_cast<double>(ticks) / kTicksPerSecond; }

// A remainder's length as HLS writes it (RFC 8216 4.3.2.1): whole seconds as an integer, else
// decimal with millisecond precision.
std::string Duration(int64_t units100ns) {
  if (units100ns % kUnitsPerSecond100ns == 0) return std::to_string(units100ns / kUnitsPerSecond100ns);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(units100ns) / kUnitsPerSecond100ns);
  return text;
}

// Creates every folder of `path` (without its last component unless `whole`); an existing
// folder counts as made.
bool MakeFolders(const std::u16string& path, bool whole) {
  std::filesystem::path p(vxl::text::Utf16ToUtf8(path));
  if (!whole) p = p.parent_path();
  if (p.empty()) return true;
  std::error_code error;
  std::filesystem::create_directories(p, error);
  return !error && std::filesystem::is_directory(p, error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Chunks

CAvcChunk::CAvcChunk() : m_pool(tswriter::kTsPacketSize, 32) {}

CAvcChunk::~CAvcChunk() { Clear(); }

bool CAvcChunk::StartsGop(const uint8_t* packet) const { return tswriter::IsRandomAccessUnit(packet); }

bool CAvcChunk::AddPacket(const uint8_t* packet) {
  const tswriter::TsPacketInfo info = tswriter::ParseTsHeader(packet);
  if (info.payloadUnitStart && info.hasPts && info.pid == m_keyPid) {
    if (m_hasPts && !m_packets.empty() && StartsGop(packet)) {
      m_duration = tswriter::PtsDiff(info.pts, m_firstPts);
      DbgLog((LOG_TRACE, 5, "final duration: %0.3lf", TickSeconds(m_duration)));
      DbgLog((LOG_TRACE, 5, "CAvcChunk Idr at %0.3lf", TickSeconds(info.pts)));
      return false;
    }
    if (!m_hasPts) {
      m_firstPts = m_lastPts = info.pts;
      m_hasPts = true;
    } else {
      m_lastStep = tswriter::PtsDiff(info.pts, m_lastPts);
      m_lastPts = info.pts;
      m_duration = tswriter::PtsDiff(info.pts, m_firstPts);
    }
  }
  auto* block = static_cast<uint8_t*>(m_pool.malloc());
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, packet, tswriter::kTsPacketSize);
  m_packets.push_back(block);
  return true;
}

void CAvcChunk::CloseAtEnd() {
  if (m_hasPts) m_duration = tswriter::PtsDiff(m_lastPts, m_firstPts) + std::max<int64_t>(m_lastStep, 0);
}

void CAvcChunk::PopFront() {
  m_pool.free(m_packets.front());
  m_packets.pop_front();
  m_duration = 0;
  if (m_packets.empty()) m_hasPts = false;
}

void CAvcChunk::Clear() {
  while (!m_packets.empty()) PopFront();
  m_hasPts = false;
  m_lastStep = 0;
}

HRESULT CVodTsSegment::Publish() {
  return MoveTo(Folder() + vxl::text::Utf8ToUtf16(std::to_string(m_sequence) + ".ts"));
}

// ---------------------------------------------------------------------------------------------
// COM side

CVodTsSegmentWriter::CVodTsSegmentWriter(CTovalen* filter, LPUNKNOWN outer)
    : CUnknown("VodTsSegmentWriter", outer), m_pFilter(filter) {}

CVodTsSegmentWriter::~CVodTsSegmentWriter() {
  std::unique_lock<std::mutex> lock(m_waitLock);
  m_stopping = true;
  m_published.notify_all();
  m_published.wait(lock, [this] { return m_waiters == 0; });
}

STDMETHODIMP CVodTsSegmentWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IVodTsSegmenter) return GetInterface(static_cast<IVodTsSegmenter*>(this), ppv);
  if (riid == IID_IBlockSeek) return GetInterface(static_cast<IBlockSeek*>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP CVodTsSegmentWriter::SetIndexFilePath(LPCWSTR path) {
  if (path == nullptr) return E_POINTER;
  return tswriter::Guarded("CVodTsSegmentWriter::SetIndexFilePath", [&] {
    if (!MakeFolders(path, false)) return kErrorDirectory;
    m_indexFilePath = path;
    return S_OK;
  });
}

STDMETHODIMP CVodTsSegmentWriter::SetBestEffort(int32_t seconds, int32_t count) {
  m_initialActive = seconds > 0 && count > 0;
  m_initialSetting = m_initialActive ? int64_t{seconds} * kTicksPerSecond : 0;
  m_initialCountSetting = m_initialActive ? static_cast<uint32_t>(count) : 0;
  return S_OK;
}

HRESULT CVodTsSegmentWriter::MakePlaylist(int32_t a, REFERENCE_TIME playTime, std::string* playlist,
                                          std::map<int64_t, uint32_t>* index) const {
  if (a <= 0 || playTime <= 0) return E_INVALIDARG;
  if (m_initialActive && int64_t{a} * kTicksPerSecond < m_initialSetting) {
    DbgLog((LOG_ERROR, 1, "segment duration should be larger"));
    return E_INVALIDARG;
  }
  std::string text =
      "#EXTM3U\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:" + std::to_string(a) + "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  int64_t remaining = playTime;
  int64_t start = 0;
  uint32_t number = 0;
  // One entry of `length` (100 ns): its line pair and its seek index entry.
  auto entry = [&](int64_t length) {
    text += "#EXTINF:" + Duration(length) + ",\nhttp://{TDSIP}/{URI}/" + std::to_string(number) + ".ts?{ARGUMENT}\n";
    (*index)[start] = number;
    ++number;
    start += length;
    remaining -= length;
  };
  if (m_initialActive) {
    const int64_t initial = m_initialSetting / kTicksPerSecond * kUnitsPerSecond100ns;
    while (number < m_initialCountSetting && remaining > 0) entry(std::min(initial, remaining));
  }
  const int64_t regular = int64_t{a} * kUnitsPerSecond100ns;
  // The remainder shorter than one segment is listed with its real length: the stream's last
  // segment carries it, and a player would otherwise never ask for it.
  while (remaining > 0) entry(std::min(regular, remaining));
  text += "#EXT-X-ENDLIST\n";
  *playlist = std::move(text);
  return S_OK;
}

HRESULT CVodTsSegmentWriter::BuildPlaylist(int32_t a, REFERENCE_TIME playTime) {
  std::string playlist;
  std::map<int64_t, uint32_t> index;
  HRESULT hr = MakePlaylist(a, playTime, &playlist, &index);
  if (FAILED(hr)) return hr;
  int32_t windowMs = 0;
  if (m_initialActive) {
    const double window =
        static_cast<double>(m_initialCountSetting) * static_cast<double>(m_initialSetting) * 1000.0 / kTicksPerSecond;
    if (window > std::numeric_limits<int32_t>::max()) return E_INVALIDARG;
    windowMs = static_cast<int32_t>(window);
  }
  hr = m_pFilter->InitializeOnDemand();
  if (FAILED(hr)) return hr;
  if (m_initialActive) m_pFilter->SetBestEffortDuration(windowMs);
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_pChunk.reset();
  if (m_keyStreamType == kAvcKeyStream) {
    m_pChunk = std::make_unique<CAvcChunk>();
  } else if (m_keyStreamType == kAudioKeyStream) {
    m_pChunk = std::make_unique<CAudioChunk>();
  }
  m_initialDuration = m_initialSetting;
  m_initialRemaining = m_initialCountSetting;
  m_playlist = std::move(playlist);
  m_segmentDuration = int64_t{a} * kTicksPerSecond;
  m_index = std::move(index);
  m_nextNumber = 0;
  return S_OK;
}

STDMETHODIMP CVodTsSegmentWriter::SetSocketSink(int32_t segmentSeconds, const char* address, uint32_t port,
                                                REFERENCE_TIME playTime) {
  if (port == 0 || port > 65535) return E_INVALIDARG;
  return tswriter::Guarded("CVodTsSegmentWriter::SetSocketSink", [&] {
    const HRESULT hr = BuildPlaylist(segmentSeconds, playTime);
    if (FAILED(hr)) return hr;
    const std::string host = address != nullptr ? address : "";
    // A failed connection raises; the guard reports it as the call's failure.
    ReplaceSink(std::make_shared<CSocketTsSegment>(host, static_cast<uint16_t>(port)));
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_host = host;
    m_port = static_cast<uint16_t>(port);
    m_socketSink = true;
    return hr;
  });
}

STDMETHODIMP CVodTsSegmentWriter::SetFileSink(int32_t segmentSeconds, LPCWSTR directory, REFERENCE_TIME playTime) {
  if (directory == nullptr) return E_POINTER;
  return tswriter::Guarded("CVodTsSegmentWriter::SetFileSink", [&] {
    const HRESULT hr = BuildPlaylist(segmentSeconds, playTime);
    if (FAILED(hr)) return hr;
    if (!MakeFolders(directory, true)) return kErrorDirectory;
    auto sink = std::make_shared<CVodTsSegment>();
    sink->SetFolder(directory);
    ReplaceSink(std::move(sink));
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_socketSink = false;
    m_port = 0;
    return S_OK;
  });
}

void CVodTsSegmentWriter::ReplaceSink(std::shared_ptr<CBaseTsSegment> sink) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_pSink) {
    std::memcpy(sink->m_pat, m_pSink->m_pat, sizeof sink->m_pat);
    std::memcpy(sink->m_pmt, m_pSink->m_pmt, sizeof sink->m_pmt);
    sink->m_patStored = m_pSink->m_patStored;
    sink->m_pmtStored = m_pSink->m_pmtStored;
  }
  m_pSink = std::move(sink);
  m_pSink->Reset();
}

STDMETHODIMP CVodTsSegmentWriter::ResetSink(int32_t port) {
  DbgLog((LOG_TRACE, 5, "Enter CVodTsSegmentWriter::ResetSink(%d)", port));
  if (port < 0 || port > 65535) return E_INVALIDARG;
  return tswriter::Guarded("CVodTsSegmentWriter::ResetSink", [&] {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // A file sink has no port to move to, but it restarts at a seek like a socket sink: only a
    // request to move it is refused.
    if (!m_pSink || (!m_socketSink && port != 0)) {
      DbgLog((LOG_ERROR, 1, "failed to reset due to no endpoint"));
      return E_FAIL;
    }
    if (ResetLocked() != UMC::UMC_OK) return E_FAIL;
    if (port != 0) {
      ReplaceSink(std::make_shared<CSocketTsSegment>(m_host, static_cast<uint16_t>(port)));
      m_port = static_cast<uint16_t>(port);
    }
    DbgLog((LOG_TRACE, 5, "Leave CVodTsSegmentWriter::ResetSink"));
    return S_OK;
  });
}

STDMETHODIMP CVodTsSegmentWriter::GetPlaylist(char* buffer, ULONG* size, int32_t wait) {
  if (size == nullptr) return E_POINTER;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (*size < m_playlist.size()) {
      *size = static_cast<ULONG>(m_playlist.size());
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    if (buffer == nullptr) return E_POINTER;
    std::memcpy(buffer, m_playlist.data(), m_playlist.size());
    *size = static_cast<ULONG>(m_playlist.size());
  }
  return (wait & 0xFF) != 0 ? WaitSeek(kIndexWaitMs) : S_OK;
}

STDMETHODIMP CVodTsSegmentWriter::WaitSeek(DWORD timeoutMs) {
  DbgLog((LOG_TRACE, 5, "Enter CVodTsSegmentWriter::WaitSeek"));
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_pSink) {
      DbgLog((LOG_ERROR, 1, "[ERROR] WaitSeek before a sink is set"));
      return E_FAIL;
    }
  }
  std::unique_lock<std::mutex> lock(m_waitLock);
  ++m_waiters;
  const bool published = m_published.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
    return m_publishedCount != 0 || m_stopping;
  }) && m_publishedCount != 0;
  if (--m_waiters == 0 && m_stopping) m_published.notify_all();
  if (!published) return kWaitTimeout;
  DbgLog((LOG_TRACE, 5, "Leave CVodTsSegmentWriter::WaitSeek"));
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Data writer side

UMC::Status CVodTsSegmentWriter::Init(UMC::DataWriterParams* params) {
  auto* p = UMC::DynamicCast<SegmentWriterParams>(params);
  if (p == nullptr) return UMC::UMC_ERR_INVALID_PARAMS;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_keyStreamType = p->keyStreamType;
  return UMC::UMC_OK;
}

UMC::Status CVodTsSegmentWriter::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_pChunk.reset();
  return UMC::UMC_OK;
}

UMC::Status CVodTsSegmentWriter::Reset() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return ResetLocked();
}

UMC::Status CVodTsSegmentWriter::ResetLocked() {
  DbgLog((LOG_TRACE, 5, "Enter CVodTsSegmentWriter::Reset"));
  m_firstPacket = m_firstChunk = m_firstSegment = true;
  m_assembler.Clear();
  m_publishedCount = 0;
  m_seekPending = false;
  // The accumulated difference belongs to the grid before the seek.
  m_durationDiff = m_compensation = 0;
  if (m_pChunk) m_pChunk->Clear();
  if (m_pSink && m_pSink->Reset() < 0) return UMC::UMC_ERR_FAILED;
  DbgLog((LOG_TRACE, 5, "Leave CVodTsSegmentWriter::Reset"));
  return UMC::UMC_OK;
}

UMC::Status CVodTsSegmentWriter::PutData(const void* data, int32_t& length) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  try {
    return m_assembler.Feed(data, length, [this](const uint8_t* packet) { return WritePacket(packet); });
  } catch (const std::bad_alloc&) {
    return UMC::UMC_ERR_ALLOC;  // the chunk's pool could not grow
  }
}

UMC::Status CVodTsSegmentWriter::WritePacket(const uint8_t* packet) {
  if (m_seekPending || !m_pSink) return UMC::UMC_OK;
  const uint32_t pid = tswriter::ParseTsHeader(packet).pid;
  if (pid == 0) {
    if (!m_pSink->m_patStored) {
      std::memcpy(m_pSink->m_pat, packet, tswriter::kTsPacketSize);
      m_pSink->m_patStored = true;
      m_pmtPid = tswriter::ReadPatPmtPid(packet);
    }
    return UMC::UMC_OK;
  }
  if (m_pmtPid != 0 && pid == m_pmtPid) {
    if (!m_pSink->m_pmtStored) {
      std::memcpy(m_pSink->m_pmt, packet, tswriter::kTsPacketSize);
      m_pSink->m_pmtStored = true;
      const auto streams = tswriter::ReadPmtStreams(packet);
      // Without video the audio stream's time cuts the segments.
      const uint8_t keyType =
          m_keyStreamType == kAudioKeyStream ? kAacStreamType : static_cast<uint8_t>(m_keyStreamType);
      const auto key = streams.find(keyType);
      if (key == streams.end()) return UMC::UMC_ERR_INVALID_STREAM;
      if (m_pChunk) m_pChunk->SetKeyPid(key->second);
    }
    return UMC::UMC_OK;
  }
  if (!m_pChunk) return UMC::UMC_OK;  // a key stream this writer cannot cut
  if (m_firstPacket) {
    DbgLog((LOG_TRACE, 5, "@@@@@@@@ the first TS packet"));
    if (m_pSink->Reset() < 0) return UMC::UMC_ERR_FAILED;
    m_firstPacket = false;
  }
  if (m_pChunk->AddPacket(packet)) return UMC::UMC_OK;
  const UMC::Status status = OnChunkComplete();
  m_pChunk->AddPacket(packet);  // the first packet of the next GOP, also after a failure
  return status;
}

int64_t CVodTsSegmentWriter::NominalDuration() const {
  const bool initial = m_initialActive && m_initialRemaining > 0;
  return initial ? m_initialDuration : m_segmentDuration;
}

int64_t CVodTsSegmentWriter::CurrentTarget() const { return NominalDuration() + m_compensation; }

UMC::Status CVodTsSegmentWriter::OnChunkComplete() {
  if (m_seekPending) return UMC::UMC_OK;
  if (m_firstChunk) {
    DbgLog((LOG_TRACE, 5, "the first TS chunk(or GOP) pts=%0.3lf", TickSeconds(m_pChunk->GetFirstPts())));
    m_firstChunk = false;
  } else {
    DbgLog((LOG_TRACE, 5, "TS chunk(GOP) pts=%0.3lf", TickSeconds(m_pChunk->GetFirstPts())));
  }
  // The segment ends at the GOP boundary nearest to its grid line, the target being the
  // distance from the segment's start to that line; so every boundary stays within half a GOP
  // of the playlist's grid and every segment within one GOP of its entry. The playlist's last
  // entry takes whatever the stream still has.
  const int64_t target = CurrentTarget();
  const int64_t chunk = m_pChunk->GetDuration();
  const int64_t held = m_pSink->m_duration;
  UMC::Status published = UMC::UMC_OK;
  if (!OnLastEntry()) {
    if (held == 0 && chunk > target) {
      if (!AppendChunk(*m_pSink, *m_pChunk)) return UMC::UMC_ERR_FAILED;
      return PublishVodSegment();
    }
    // A failed publish is reported, but the GOP still goes into the next segment.
    if (held > 0 && held + chunk - target > target - held) published = PublishVodSegment();
  }
  if (!AppendChunk(*m_pSink, *m_pChunk)) return UMC::UMC_ERR_FAILED;
  return published;
}

UMC::Status CVodTsSegmentWriter::PublishVodSegment() {
  // What the published segments fell short of the grid (or ran past it) moves the next target.
  m_durationDiff += NominalDuration() - m_pSink->m_duration;
  m_compensation = m_durationDiff;
  DbgLog((LOG_TRACE, 5, "duration diff=%0.3lf", TickSeconds(m_durationDiff)));
  DbgLog((LOG_TRACE, 5, "segment duration=%0.3lf", TickSeconds(m_pSink->m_duration)));
  m_pSink->m_sequence = m_nextNumber;
  // A player reads the segments as one stream and the PAT and PMT are the only packets of their
  // PIDs in a segment: their continuity counters follow the segment number, so that two segments
  // in a row do not repeat one (ISO/IEC 13818-1 2.4.3.3). The file sink numbers its own.
  const uint8_t counter = static_cast<uint8_t>(m_nextNumber & 0x0F);
  m_pSink->m_pat[3] = static_cast<uint8_t>((m_pSink->m_pat[3] & 0xF0) | counter);
  m_pSink->m_pmt[3] = static_cast<uint8_t>((m_pSink->m_pmt[3] & 0xF0) | counter);
  const HRESULT hr = m_pSink->Publish();
  // The number goes with the playlist entry whether or not the segment went out, so that the
  // segments after a failure keep their names.
  ++m_nextNumber;
  if (m_initialRemaining > 0) --m_initialRemaining;
  if (FAILED(hr)) {
    DbgLog((LOG_ERROR, 1, "[ERROR] segment %u not published: 0x%08x", m_nextNumber - 1, static_cast<unsigned>(hr)));
    m_pSink->Reset();
    return UMC::UMC_ERR_FAILED;
  }
  if (m_firstSegment) {
    DbgLog((LOG_TRACE, 5, "the first TS segment"));
    m_firstSegment = false;
  }
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    ++m_publishedCount;
  }
  m_published.notify_all();
  return m_pSink->Reset() < 0 ? UMC::UMC_ERR_FAILED : UMC::UMC_OK;
}

void CVodTsSegmentWriter::Finish() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_pChunk || !m_pSink || m_seekPending) return;
  if (m_pChunk->GetCount() > 0) {
    m_pChunk->CloseAtEnd();
    // With two entries still to fill (a remainder shorter than a GOP), the last GOP gets the
    // last entry to itself; otherwise it is decided like any other.
    if (m_index.size() >= m_nextNumber + 2 && m_pSink->m_duration > 0) {
      PublishVodSegment();
      if (!AppendChunk(*m_pSink, *m_pChunk)) return;
    } else if (OnChunkComplete() != UMC::UMC_OK) {
      return;
    }
  }
  if (m_pSink->GetSize() > 0) PublishVodSegment();
}

bool CVodTsSegmentWriter::Seek(int64_t position) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_index.empty()) return true;
  const auto it = m_index.find(position);
  if (it == m_index.end()) return false;
  m_seekPending = true;
  m_nextNumber = it->second;
  m_initialRemaining = m_initialActive && it->second < m_initialCountSetting ? m_initialCountSetting - it->second : 0;
  DbgLog((LOG_TRACE, 5, "seek segment index[%u] at %0.3lf", it->second,
          static_cast<double>(position) / kUnitsPerSecond100ns));
  return true;
}

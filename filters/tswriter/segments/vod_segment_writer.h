// The TS writer's on-demand HLS output: the whole playlist is written in advance from the
// programme's playing time, then the muxed stream is grouped into GOPs (IChunk) and whole GOPs
// fill numbered segments that stay within one GOP of the playlist's grid. The segments go to a
// folder as "N.ts" or to a TCP receiver as segment messages.
#pragma once

#include <boost/pool/pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "com/unknown.h"
#include "packet_assembler.h"
#include "ts_segment.h"
#include "tswriter/tovalen.h"
#include "tswriter/umc.h"

class CTovalen;

// The packets of one GOP of the key stream, in arrival order. A GOP ends where the next one
// begins: a PES start of the key stream that is a random access point.
class CAvcChunk : public IChunk {
 public:
  CAvcChunk();
  ~CAvcChunk() override;
  CAvcChunk(const CAvcChunk&) = delete;
  CAvcChunk& operator=(const CAvcChunk&) = delete;

  void SetKeyPid(uint32_t pid) override { m_keyPid = pid; }
  // False when the packet begins the next GOP: it is not taken and the duration is final.
  bool AddPacket(const uint8_t* packet) override;
  int64_t GetFirstPts() override { return m_firstPts; }
  int64_t GetDuration() override { return m_duration; }  // 90 kHz
  const uint8_t* Front() override { return m_packets.front(); }
  void PopFront() override;
  int32_t GetCount() override { return static_cast<int32_t>(m_packets.size()); }
  void Clear() override;
  // The duration of a GOP that no next GOP ends (the stream's last): up to its last key-stream
  // PES start and one more frame interval.
  void CloseAtEnd();

 protected:
  virtual bool StartsGop(const uint8_t* packet) const;

 private:
  boost::pool<> m_pool;
  std::deque<uint8_t*> m_packets;
  int64_t m_duration = 0;
  int64_t m_firstPts = 0;
  int64_t m_lastPts = 0;
  int64_t m_lastStep = 0;
  bool m_hasPts = false;
  uint32_t m_keyPid = 0;
};

// Audio without video: every PES start of the key stream is an access unit any segment may
// begin with.
class CAudioChunk : public CAvcChunk {
 protected:
  bool StartsGop(const uint8_t*) const override { return true; }
};

// The file sink of the on-demand playlist: each segment becomes "N.ts" in the folder, N being
// its number in the playlist.
class CVodTsSegment : public CTsSegment {
 public:
  HRESULT Publish() override;
};

class CVodTsSegmentWriter : public CUnknown, public IVodTsSegmenter, public IBlockSeek, public UMC::DataWriter {
 public:
  UMC_DECLARE_IDENTITY(CVodTsSegmentWriter, DataWriter)

  CVodTsSegmentWriter(CTovalen* filter, LPUNKNOWN outer);
  ~CVodTsSegmentWriter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IVodTsSegmenter
  STDMETHODIMP SetIndexFilePath(LPCWSTR path) override;
  // The initial segments: their length in seconds and their count.
  STDMETHODIMP SetBestEffort(int32_t seconds, int32_t count) override;
  STDMETHODIMP SetSocketSink(int32_t segmentSeconds, const char* address, uint32_t port,
                             REFERENCE_TIME playTime) override;
  STDMETHODIMP SetFileSink(int32_t segmentSeconds, LPCWSTR directory, REFERENCE_TIME playTime) override;
  STDMETHODIMP ResetSink(int32_t port) override;
  // The playlist; with the wait flag, then the wait of WaitSeek for 10 s.
  STDMETHODIMP GetPlaylist(char* buffer, ULONG* size, int32_t wait) override;
  // IBlockSeek: S_OK once a segment was published since the last Reset; 0x80070102 after the
  // time-out; E_FAIL without a sink.
  STDMETHODIMP WaitSeek(DWORD timeoutMs) override;

  // UMC::DataWriter, for the filter's muxer.
  UMC::Status Init(UMC::DataWriterParams* params) override;
  UMC::Status Close() override;
  UMC::Status Reset() override;
  UMC::Status PutData(const void* data, int32_t& length) override;

  // For the filter: a seek to a segment's start (false for another position), and the end of
  // the stream.
  bool Seek(int64_t position);
  void Finish();

  // The playlist and its seek index (start in 100 ns -> segment number) for a segment length and
  // a playing time; E_INVALIDARG for a zero or negative value or a segment shorter than the
  // initial ones.
  HRESULT MakePlaylist(int32_t segmentSeconds, REFERENCE_TIME playTime, std::string* playlist,
                       std::map<int64_t, uint32_t>* index) const;
  // Puts a sink in place (the tests give their own); the stream's PAT and PMT go with it.
  void ReplaceSink(std::shared_ptr<CBaseTsSegment> sink);
  int32_t PublishedCount() const { return m_publishedCount; }

 private:
  HRESULT BuildPlaylist(int32_t segmentSeconds, REFERENCE_TIME playTime);
  UMC::Status WritePacket(const uint8_t* packet);
  UMC::Status OnChunkComplete();
  UMC::Status PublishVodSegment();
  UMC::Status ResetLocked();
  int64_t NominalDuration() const;  // of the next segment's playlist entry
  int64_t CurrentTarget() const;
  bool OnLastEntry() const { return m_nextNumber + 1 >= m_index.size(); }

  CTovalen* m_pFilter;  // not owned: the filter owns this writer
  int32_t m_keyStreamType = 28;
  int64_t m_segmentDuration = 0;  // 90 kHz
  int64_t m_initialDuration = 0;  // 90 kHz
  uint32_t m_initialRemaining = 0;
  std::atomic<int32_t> m_publishedCount{0};
  bool m_seekPending = false;
  CPacketAssembler m_assembler;
  std::u16string m_indexFilePath;
  bool m_initialActive = false;
  int64_t m_initialSetting = 0;  // 90 kHz
  uint32_t m_initialCountSetting = 0;
  std::string m_playlist;
  std::map<int64_t, uint32_t> m_index;
  std::shared_ptr<CBaseTsSegment> m_pSink;  // shared with the sink set-up that replaces it
  std::string m_host;
  uint16_t m_port = 0;
  bool m_socketSink = false;
  uint32_t m_pmtPid = 0;
  std::unique_ptr<CAvcChunk> m_pChunk;
  bool m_firstPacket = true;
  bool m_firstChunk = true;
  bool m_firstSegment = true;
  uint32_t m_nextNumber = 0;    // number of the next segment published
  std::recursive_mutex m_lock;  // chunk, sink and segment decisions
  int64_t m_durationDiff = 0;   // 90 kHz: grid minus published lengths since the last Reset
  int64_t m_compensation = 0;   // 90 kHz: added to the next segment's nominal length
  // WaitSeek's wake-up, apart from m_lock so that a waiter holds nothing the stream needs.
  std::mutex m_waitLock;
  std::condition_variable m_published;
  bool m_stopping = false;
  int m_waiters = 0;
};
